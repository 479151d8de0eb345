// POST /v2/sessions/:id/files: uploads into the session workspace. Parts are read as they arrive,
// so a request holds one file at a time; pictures are recoded, and every file is stored under its
// hashed name with an operation row. The display names are remembered together, in one write of
// the index per request, and a request carries at most kMaxUploadFiles files.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <spanstream>

#include "api/files.h"
#include "api/server.h"
#include "base/fs.h"
#include "imaging/imaging.h"
#include "message/message.h"

namespace tessarune::api {
namespace {

constexpr size_t kMaxUploadBytes = size_t{32} << 20;
constexpr int kUploadMaxEdge = 1600;
constexpr int64_t kUploadBudget = 204800;

// The field whose file parts count: "files", or else "file". The body arrives as a stream, so the
// first file part of either names the field, and the other one's parts are passed over.
bool counts(const httpserver::FormPart& part, std::string& field) {
  if (part.filename.empty()) return false;
  if (field.empty() && (part.name == "files" || part.name == "file")) field = part.name;
  return part.name == field;
}

// Pins the access and modification times of the file at path (never through a link).
Result<void> pinTimes(const std::string& path, const Time& at) {
  const struct timespec t = {static_cast<time_t>(at.unix_seconds()), static_cast<long>(at.nanos())};
  const struct timespec times[2] = {t, t};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(fs::sys_error("utimes", path, errno));
  }
  return ok();
}

}  // namespace

void Server::v2UploadFiles(httpserver::Context& c) {
  auto s = session(c.ctx(), c);
  if (!s) return v2FailErr(c, s.error());
  std::map<std::string, std::string> names;
  receiveUploads(c, *s, names);
  // Once per request, whatever ended it: the files stored before a failure keep their names.
  if (auto r = (*s)->record_uploads(names); !r) {
    logger().warn("could not remember the original names of uploaded files",
                  {{"files", static_cast<int64_t>(names.size())}, {"err", r.error()}});
  }
}

void Server::receiveUploads(httpserver::Context& c, const std::shared_ptr<storage::Session>& s,
                            std::map<std::string, std::string>& names) {
  const auto file_required = [&](std::string message) {
    v2Err(c, 400, std::move(message), "file_required", "", "", false, std::nullopt);
  };
  auto form = c.form_stream();
  if (!form) return file_required("file is required");

  json::Ordered files = json::Ordered::array();
  std::string field;
  for (;;) {
    auto part = (*form)->next();
    if (!part) return file_required(files.empty() ? "file is required" : "cannot read upload");
    if (!*part) break;
    if (!counts(**part, field)) continue;
    if (files.size() == kMaxUploadFiles) {
      return v2Err(c, 400, fmt::format("an upload may carry at most {} files", kMaxUploadFiles),
                   "invalid_body", "", "", false, std::nullopt);
    }
    std::string bytes;
    for (;;) {
      auto n = (*form)->read(bytes, kMaxUploadBytes + 1 - bytes.size());
      if (!n) return file_required("cannot read upload");
      if (*n == 0 || bytes.size() > kMaxUploadBytes) break;
    }
    if (bytes.size() > kMaxUploadBytes) {
      return v2Err(c, 413, "file exceeds the 32 MiB limit", "file_too_large", "", "", false, std::nullopt);
    }
    auto stored = storeUpload(c, s, (*part)->filename, std::move(bytes), names);
    if (!stored) return;
    files.push_back(std::move(*stored));
  }
  if (files.empty()) return file_required("file is required");
  c.json(201, json::Ordered{{"files", std::move(files)}, {"workspacePath", s->Workspace()}});
}

std::optional<json::Ordered> Server::storeUpload(httpserver::Context& c,
                                                 const std::shared_ptr<storage::Session>& s,
                                                 const std::string& sent, std::string bytes,
                                                 std::map<std::string, std::string>& names) {
  auto recoded = recodePicture(c.ctx(), sent, std::move(bytes), kUploadMaxEdge, kUploadBudget, sent);
  if (!recoded) {
    recodeFailed(c, recoded.error());
    return std::nullopt;
  }
  const Time now = Time::now();
  const std::string stored = imaging::HashedName(sent, recoded->size(), now);
  std::ispanstream data(std::span<const char>(recoded->data(), recoded->size()));
  auto written = s->PutFile(stored, data);
  if (!written) {
    v2Err(c, 400, written.error().message(), "invalid_file_name", "", "", false, std::nullopt);
    return std::nullopt;
  }
  if (auto pinned = pinTimes(*written, now); !pinned) {
    logger().warn("could not pin the modification time of an uploaded file",
                  {{"path", *written}, {"err", pinned.error()}});
  }
  auto rel = workspaceRel(s->Workspace(), *written);
  if (!rel) {
    v2Err(c, 400, rel.error().message(), "invalid_file_name", "", "", false, std::nullopt);
    return std::nullopt;
  }
  const std::string display = imaging::DisplayName(sent);
  names[*rel] = display;
  const auto size = static_cast<int64_t>(recoded->size());
  recordOperation(c.ctx(), s,
                  storage::Operation{.Kind = std::string(storage::OpFileUploaded),
                                     .Actor = std::string(storage::ActorUser),
                                     .Path = *rel,
                                     .Name = display,
                                     .Size = size});
  return json::Ordered{{"name", display}, {"path", *rel}, {"size", size}, {"mime", message::MIMEOfExt(*rel)}};
}

Result<std::string> Server::recodePicture(const Context& ctx, std::string_view name, std::string bytes,
                                          int max_edge, int64_t budget, std::string_view shown_as) const {
  auto r = imaging::recode(ctx, name, std::move(bytes), max_edge, budget, decodes_.get());
  if (!r) return fail(r.error());
  if (r->overPixelLimit) {
    logger().warn("[api] a picture declares more pixels than are ever decoded; it is kept as it is",
                  {{"name", std::string(shown_as)},
                   {"width", r->width},
                   {"height", r->height},
                   {"limit", imaging::kMaxPixels}});
  }
  if (r->undecodable) {
    logger().warn("[api] a picture does not decode; it is kept as it is",
                  {{"name", std::string(shown_as)}, {"err", *r->undecodable}});
  }
  return std::move(r->bytes);
}

void Server::recodeFailed(httpserver::Context& c, const Error& err) const {
  if (is(err, imaging::ErrBusy)) {
    return v2Err(c, 503, "too many pictures are being processed; try again shortly", "server_busy", "", "",
                 true, err);
  }
  v2FailInternal(c, err);
}

}  // namespace tessarune::api
