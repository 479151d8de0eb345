// The session workspace and uploads.json, the names the user uploaded its files under.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <istream>

#include "base/fs.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/path.h"
#include "base/text.h"
#include "storage/filestore/files.h"
#include "storage/filestore/session.h"

namespace tessarune::filestore {
namespace {

constexpr int64_t kUploadsVersion = 1;

Error invalid_name(std::string_view name) {
  return errorf("invalid workspace file name {}", text::quote(name));
}

Error escapes(std::string_view name) {
  return errorf("workspace file name {} escapes the workspace", text::quote(name));
}

Result<std::map<std::string, std::string>> decodeUploadNames(std::string_view content) {
  const json::Json v = TRY(json::parse(content));
  std::map<std::string, std::string> files;
  TRY(json::read_fields(v, "uploadNames", [&](json::FieldReader& r) {
    r.with("files", [&](const json::Json& f) -> Result<void> {
      if (f.is_null()) return ok();
      if (!f.is_object()) return failf("files is not an object");
      for (const auto& [stored, uploaded] : f.items()) {
        if (!uploaded.is_string()) return failf("files[{}] is not a string", text::quote(stored));
        files[stored] = uploaded.get<std::string>();
      }
      return ok();
    });
  }));
  return files;
}

std::string encodeUploadNames(const std::map<std::string, std::string>& files) {
  json::Ordered o = json::Ordered::object();
  o["version"] = kUploadsVersion;
  o["files"] = json::Ordered::object();
  for (const auto& [stored, uploaded] : files) o["files"][stored] = uploaded;
  return json::encode(o, {.indent = 2, .escape_html = true}) + "\n";
}

// A free name beside path for a damaged file: path.corrupt, else path.corrupt.2, .3 and so on, so
// an earlier damaged copy is never overwritten.
std::string aside_name(const std::string& path) {
  std::string aside = path + ".corrupt";
  for (int n = 2; fs::exists(aside); ++n) aside = fmt::format("{}.corrupt.{}", path, n);
  return aside;
}

}  // namespace

Result<std::string> safeJoin(std::string_view base, std::string_view name) {
  const std::string cleaned = path::clean(name);
  // The system reads a name only up to a NUL: "a.txt\0.png" would open a.txt.
  if (name.find('\0') != std::string_view::npos || cleaned == "." || cleaned.starts_with('/') ||
      cleaned.starts_with('\\') || cleaned.starts_with("..")) {
    return fail(invalid_name(name));
  }
  const std::string joined = path::join(base, cleaned);
  auto rel = path::rel(base, joined);
  if (!rel || rel->starts_with("..")) return fail(escapes(name));
  return joined;
}

// The workspace path of name after its symbolic links are followed inside the real workspace
// folder (the last element's only with follow_last), refused when they lead outside. The result
// stays under Workspace(), with the links inside resolved.
Result<std::string> FileSession::resolve_in_workspace(std::string_view name, bool follow_last) {
  const std::string ws = workspacePath();
  const std::string joined = TRY(safeJoin(ws, name));
  auto real_ws = path::real_path(ws);
  if (!real_ws) {
    // No workspace folder yet: nothing in it can be a link.
    if (fs::is_not_exist(real_ws.error())) return joined;
    return fail(real_ws.error());
  }
  const std::string rel = TRY(path::rel(ws, joined));
  Result<std::string> resolved = path::resolve_under(*real_ws, follow_last ? rel : path::dir(rel));
  if (resolved && !follow_last) resolved = path::join(*resolved, path::base(rel));
  if (!resolved) {
    if (is(resolved.error(), path::ErrOutsideRoot)) return fail(escapes(name));
    return fail(resolved.error());
  }
  const auto inside = path::rel(*real_ws, *resolved);
  if (!inside || inside->starts_with("..")) return fail(escapes(name));
  if (*inside == ".") return fail(invalid_name(name));
  return path::join(ws, *inside);
}

std::string FileSession::Workspace() {
  return workspacePath();
}

Result<std::string> FileSession::ResolveWorkspaceFile(std::string_view name) {
  return resolve_in_workspace(name, true);
}

Result<std::string> FileSession::PutFile(std::string_view name, std::istream& data) {
  TRY(make_dir_in_session(workspacePath()));
  const std::string target = TRY(resolve_in_workspace(name, true));
  TRY(fs::make_dirs(path::dir(target), 0755));
  // No link may stand in for the checked name between the check and the open.
  const int fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fail(wrapf(Error::from_errno(errno), "open {}", target));
  char buf[64 * 1024];
  while (data) {
    data.read(buf, sizeof buf);
    if (auto w = fs::write_all(fd, std::string_view(buf, static_cast<size_t>(data.gcount()))); !w) {
      ::close(fd);
      return fail(wrapf(w.error(), "write {}", target));
    }
  }
  ::close(fd);
  if (data.bad()) return failf("read the upload for {}: the stream failed", target);
  return target;
}

Result<void> FileSession::DeleteWorkspaceFile(std::string_view name) {
  // The name itself goes, not what a link of that name points at.
  const std::string target = TRY(resolve_in_workspace(name, false));
  TRY(fs::remove(target));
  forgetUpload(name);
  return ok();
}

Result<std::map<std::string, std::string>> FileSession::readUploadNames(bool set_aside_damaged) {
  const std::string path = uploadsPath();
  auto content = fs::read_file(path);
  if (!content) {
    if (fs::is_not_exist(content.error())) return std::map<std::string, std::string>{};
    return fail(content.error());
  }
  auto files = decodeUploadNames(*content);
  if (files) return files;
  if (set_aside_damaged) {
    // Kept for the user: the next write would otherwise replace every name it held.
    const std::string aside = aside_name(path);
    if (::rename(path.c_str(), aside.c_str()) != 0) {
      return fail(wrapf(Error::from_errno(errno), "set aside the damaged {}", path));
    }
    log_.warn("[session] set aside a damaged uploads.json",
              {{"session", id_}, {"path", aside}, {"err", files.error()}});
  }
  return std::map<std::string, std::string>{};
}

Result<void> FileSession::writeUploadNames(const std::map<std::string, std::string>& files) {
  return replace_file(uploadsPath(), encodeUploadNames(files));
}

Result<void> FileSession::RecordUpload(std::string_view stored_name, std::string_view uploaded_name) {
  return record_uploads({{std::string(stored_name), std::string(uploaded_name)}});
}

Result<void> FileSession::record_uploads(const std::map<std::string, std::string>& names) {
  const auto usable = [](const auto& pair) { return !pair.first.empty() && !pair.second.empty(); };
  if (std::none_of(names.begin(), names.end(), usable)) return ok();
  std::lock_guard lock(mu_);
  auto files = TRY(readUploadNames(true));
  for (const auto& pair : names) {
    if (usable(pair)) files[pair.first] = pair.second;
  }
  return writeUploadNames(files);
}

std::map<std::string, std::string> FileSession::OriginalNames() {
  std::lock_guard lock(mu_);
  auto files = readUploadNames(false);
  return files ? std::move(*files) : std::map<std::string, std::string>{};
}

void FileSession::forgetUpload(std::string_view name) {
  if (name.empty()) return;
  std::lock_guard lock(mu_);
  auto files = readUploadNames(false);
  if (!files || files->erase(std::string(name)) == 0) return;
  if (auto r = writeUploadNames(*files); !r) {
    log_.warn("could not forget the original name of a deleted file",
              {{"path", std::string(name)}, {"err", r.error()}});
  }
}

}  // namespace tessarune::filestore
