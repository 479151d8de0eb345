// The workspace file routes that read and remove: the listing, one file (with picture previews)
// and the deletion. Every name goes through the session store's resolution, which follows links
// and refuses every way out of the workspace; files are opened without following a link, and the
// listing never follows one. Previews are kept by file, size, time and edge.
#include "api/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "api/previews.h"
#include "api/server.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "message/message.h"

namespace tessarune::api {
namespace {

// A larger picture is sent as it is, never decoded for a preview.
constexpr uint64_t kMaxPreviewBytes = uint64_t{32} << 20;

const Error ErrNotRegular("not a regular file");

// An open file, closed unless its descriptor was handed on.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(OpenFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), st_(o.st_) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  uint64_t size() const { return static_cast<uint64_t>(st_.st_size); }
  int64_t modified_ns() const { return int64_t{st_.st_mtim.tv_sec} * 1'000'000'000 + st_.st_mtim.tv_nsec; }
  int release() { return std::exchange(fd_, -1); }

 private:
  friend Result<OpenFile> openRegular(const std::string& path);
  int fd_;
  struct stat st_ {};
};

// The regular file at path; a link in its last element is refused, and a pipe never blocks.
Result<OpenFile> openRegular(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(fs::sys_error("open", path, errno));
  OpenFile file(fd);
  if (::fstat(fd, &file.st_) != 0) return fail(fs::sys_error("stat", path, errno));
  if (!S_ISREG(file.st_.st_mode)) return fail(ErrNotRegular);
  return file;
}

// The max query of a preview: a decimal integer above 0, else 0 (no scaling).
int previewEdge(const std::string& raw) {
  const auto n = text::parse_decimal(raw);
  if (!n || *n <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(*n, INT_MAX));
}

void pathRequired(const Server& api, httpserver::Context& c) {
  api.v2Err(c, 400, "path is required; it is the file's name relative to the session workspace",
            "invalid_file_name", "", "", false, std::nullopt);
}

void invalidName(const Server& api, httpserver::Context& c, const Error& err) {
  api.v2Err(c, 400, err.message(), "invalid_file_name", "", "", false, std::nullopt);
}

// Appends a workspaceEntry for every file below dir, depth first, each directory's entries in
// name order. Directories are walked, links and other entries listed as what they are. A folder
// below dir that cannot be read is left out and logged; only dir itself failing is an error.
Result<void> listDir(const Server& api, const std::string& ws, const std::string& dir,
                     const std::map<std::string, std::string>& names, json::Ordered& out) {
  std::vector<fs::DirEntry> entries = TRY(fs::read_dir(dir));
  std::sort(entries.begin(), entries.end(),
            [](const fs::DirEntry& a, const fs::DirEntry& b) { return a.name < b.name; });
  for (const fs::DirEntry& e : entries) {
    const std::string full = path::join(dir, e.name);
    if (e.kind == fs::DirEntry::Kind::dir) {
      if (auto listed = listDir(api, ws, full, names, out); !listed) {
        api.logger().warn("[api] a workspace folder cannot be read; the listing leaves it out",
                          {{"path", workspaceRel(ws, full).value_or(full)}, {"err", listed.error()}});
      }
      continue;
    }
    struct stat st {};
    if (::fstatat(AT_FDCWD, full.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    auto rel = workspaceRel(ws, full);
    if (!rel) continue;
    const auto named = names.find(*rel);
    out.push_back(json::Ordered{
        {"name", named != names.end() ? named->second : e.name},
        {"path", *rel},
        {"size", static_cast<int64_t>(st.st_size)},
        {"mime", message::MIMEOfExt(*rel)},
        {"modifiedAt",
         timeText(Time::from_unix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec)))}});
  }
  return ok();
}

bool segmentSafe(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
         std::string_view("-_.~$&+:=@").find(ch) != std::string_view::npos;
}

}  // namespace

Result<std::string> workspaceRel(std::string_view ws, std::string_view abs) {
  auto rel = path::rel(ws, abs);
  if (!rel) return fail(wrapf(rel.error(), "cannot resolve workspace file {}", text::quote(abs)));
  if (*rel == "." || rel->starts_with("..")) {
    return failf("workspace file {} is outside the workspace", text::quote(abs));
  }
  return *rel;
}

bool isPreviewImage(std::string_view mime) {
  const std::string m = text::to_lower(text::trim_space(mime));
  return m == "image/gif" || m == "image/png" || m == "image/jpeg" || m == "image/webp";
}

bool isTextualMime(std::string_view mime) {
  const std::string m = text::to_lower(text::trim_space(mime));
  for (std::string_view t : {"application/xml", "application/json", "application/yaml", "application/x-yaml",
                             "application/x-ndjson", "application/javascript"}) {
    if (m == t) return true;
  }
  return m.starts_with("text/");
}

std::string attachmentDisposition(std::string_view p) {
  std::string out = "attachment; filename*=UTF-8''";
  for (char ch : path::base(p)) {
    if (segmentSafe(ch)) {
      out += ch;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(ch));
    }
  }
  return out;
}

void Server::v2ListFiles(httpserver::Context& c) {
  auto s = session(c.ctx(), c);
  if (!s) return v2FailErr(c, s.error());
  const std::string ws = (*s)->Workspace();
  json::Ordered files = json::Ordered::array();
  if (!ws.empty()) {
    if (auto listed = listDir(*this, ws, ws, (*s)->OriginalNames(), files); !listed) {
      return v2FailInternal(c, listed.error());
    }
  }
  c.json(200, json::Ordered{{"workspacePath", ws}, {"files", std::move(files)}});
}

void Server::v2RawFile(httpserver::Context& c) {
  auto s = session(c.ctx(), c);
  if (!s) return v2FailErr(c, s.error());
  const std::string p = c.query("path");
  if (text::trim_space(p).empty()) return pathRequired(*this, c);
  auto resolved = (*s)->ResolveWorkspaceFile(p);
  if (!resolved) return invalidName(*this, c, resolved.error());
  auto file = openRegular(*resolved);
  if (!file) {
    if (fs::is_not_exist(file.error())) {
      return v2Err(c, 404, "no such file in the session workspace", "invalid_file_name", "", "", false,
                   std::nullopt);
    }
    if (is(file.error(), ErrNotRegular)) {
      return v2Err(c, 400, fmt::format("workspace file {} is not a regular file", text::quote(p)),
                   "invalid_file_name", "", "", false, std::nullopt);
    }
    return v2FailInternal(c, file.error());
  }

  const std::string mime = message::MIMEOfExt(p);
  if (isPreviewImage(mime)) {
    const int edge = previewEdge(c.query("max"));
    if (edge > 0 && file->size() <= kMaxPreviewBytes) {
      const PreviewCache::Key key{*resolved, file->size(), file->modified_ns(), edge};
      if (auto cached = previews_->find(key)) return c.data(200, mime, std::move(*cached));
      auto bytes = fs::read_all(file->fd(), *resolved);
      if (!bytes) return v2FailInternal(c, bytes.error());
      auto preview = recodePicture(c.ctx(), "", std::move(*bytes), edge, 0, p);
      if (!preview) return recodeFailed(c, preview.error());
      previews_->put(key, *preview);
      return c.data(200, mime, std::move(*preview));
    }
    return c.file(200, mime, file->release(), file->size());
  }
  if (mime == "application/pdf") return c.file(200, mime, file->release(), file->size());
  if (isTextualMime(mime)) return c.file(200, "text/plain; charset=utf-8", file->release(), file->size());
  c.set_header("Content-Disposition", attachmentDisposition(p));
  c.file(200, "application/octet-stream", file->release(), file->size());
}

void Server::v2DeleteFile(httpserver::Context& c) {
  auto s = session(c.ctx(), c);
  if (!s) return v2FailErr(c, s.error());
  const std::string p = c.query("path");
  if (text::trim_space(p).empty()) return pathRequired(*this, c);
  if (auto removed = (*s)->DeleteWorkspaceFile(p); !removed) return invalidName(*this, c, removed.error());
  recordOperation(
      c.ctx(), *s,
      storage::Operation{
          .Kind = std::string(storage::OpFileDeleted), .Actor = std::string(storage::ActorUser), .Path = p});
  c.json(200, json::Ordered{{"deleted", true}, {"path", p}});
}

}  // namespace tessarune::api
