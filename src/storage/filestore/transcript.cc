// session.jsonl: a header line, then one message per line, only ever appended to.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/text.h"
#include "message/message.h"
#include "storage/filestore/files.h"
#include "storage/filestore/filestore.h"
#include "storage/filestore/session.h"

namespace tessarune::filestore {
namespace {

constexpr int64_t kTranscriptVersion = 1;
constexpr std::string_view kMessageKind = "message";
constexpr size_t kTitleRunes = 60;

struct logHeader {
  std::string type;
  int64_t version = 0;
  std::string id;
  Time created_at;
  std::string message_kind;
};

std::string encodeHeader(const std::string& id, const Time& created) {
  json::Ordered o = json::Ordered::object();
  o["type"] = "header";
  o["version"] = kTranscriptVersion;
  o["id"] = id;
  json::put_time(o, "created_at", created);
  o["message_kind"] = kMessageKind;
  return json::encode(o, {.escape_html = true}) + "\n";
}

Result<logHeader> decodeHeader(std::string_view line) {
  const json::Json v = TRY(json::parse(line));
  logHeader h;
  TRY(json::read_fields(v, "header", [&](json::FieldReader& r) {
    r.get("type", h.type);
    r.get("version", h.version);
    r.get("id", h.id);
    r.get("created_at", h.created_at);
    r.get("message_kind", h.message_kind);
  }));
  return h;
}

// The first limit code points of s, and whether s had more.
std::pair<std::string_view, bool> cut_runes(std::string_view s, size_t limit) {
  size_t pos = 0;
  for (size_t n = 0; n < limit; ++n) {
    if (pos >= s.size()) return {s, false};
    pos += static_cast<size_t>(text::decode_rune(s, pos).size);
  }
  return {s.substr(0, pos), pos < s.size()};
}

}  // namespace

std::string titleOf(std::span<const framework::MessagePtr> messages) {
  for (const auto& m : messages) {
    if (!m || m->role != framework::kRoleUser) continue;
    const std::string text = message::UserText(m);
    if (text.empty()) continue;
    const auto [head, more] = cut_runes(text, kTitleRunes);
    return more ? std::string(head) + "..." : text;
  }
  return std::string(kNewSessionTitle);
}

namespace {

// titleOf over stored lines, reading only as far as the title is found.
std::string titleOfLines(const Lines& lines) {
  for (size_t i = 0; i < lines.size(); ++i) {
    auto m = framework::decode_message(lines[i]);
    if (!m || (*m)->role != framework::kRoleUser || message::UserText(*m).empty()) continue;
    return titleOf(std::span(&*m, 1));
  }
  return std::string(kNewSessionTitle);
}

}  // namespace

Result<void> FileSession::initTranscript(const std::string& path, const Time& created) {
  const std::string header = encodeHeader(id_, created.utc());
  const int fd = TRY(open_for_write(path, O_WRONLY | O_CREAT | O_EXCL));
  std::optional<Error> err;
  if (auto w = write_fd(fd, header, path); !w) {
    err = wrapf(w.error(), "write {}", path);
  } else if (auto synced = sync_fd(fd, path); !synced) {
    err = synced.error();
  }
  ::close(fd);
  if (err) return fail(*err);
  return ok();
}

Result<void> FileSession::loadTranscript() {
  std::lock_guard lock(mu_);
  return transcriptLocked();
}

Result<void> FileSession::readHeader(std::string_view line) {
  const std::string path = messagesPath();
  auto h = decodeHeader(line);
  if (!h) return fail(wrapf(h.error(), "bad session header in {}", path));
  if (h->type != "header") return failf("session file {} does not start with a header", path);
  if (h->version != kTranscriptVersion) {
    return failf("session file {} has version {}; tessarune expects {}", path, h->version,
                 kTranscriptVersion);
  }
  if (h->message_kind != kMessageKind) {
    return failf("cannot load session {}: session file uses message_kind={}; tessarune only understands {}",
                 path, text::quote(h->message_kind), text::quote(kMessageKind));
  }
  // Paths come from the folder's id only: a header naming another (or an invalid) id is reported
  // and otherwise ignored.
  if (h->id != id_) {
    std::vector<logging::Attr> attrs{{"session", id_}, {"headerID", h->id}, {"path", path}};
    if (auto valid = validateID(h->id); !valid) attrs.push_back({"err", valid.error()});
    log_.warn("[session] transcript header id differs from its directory; keeping the directory's id",
              std::move(attrs));
  }
  if (!h->created_at.is_zero()) createdAt_ = h->created_at;
  return ok();
}

Result<void> FileSession::transcriptLocked() {
  if (loaded_) return ok();
  loaded_ = true;  // read at most once, even when the reading fails
  const std::string path = messagesPath();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(wrapf(Error::from_errno(errno), "open {}", path));
  LineReader reader(fd, kMaxTranscriptLine);
  auto result = [&]() -> Result<void> {
    auto first = reader.next();
    if (!first) {
      if (reader.err()) return fail(wrapf(*reader.err(), "read {}", path));
      return failf("empty session file: {}", path);
    }
    TRY(readHeader(*first));
    // A message line longer than Append writes is damaged like any other that does not decode.
    reader.skip_longer_lines();
    Lines lines;
    struct stat st {};
    if (::fstat(fd, &st) == 0) lines.reserve(static_cast<size_t>(st.st_size));
    size_t effective = 0;
    int skipped = 0;
    while (auto line = reader.next()) {
      const std::string_view trimmed = text::trim_space(*line);
      if (trimmed.empty()) continue;
      auto m = framework::decode_message(trimmed);
      if (!m) {
        ++skipped;
        continue;
      }
      if (message::IsCompaction(*m)) effective = lines.size();
      lines.push_back(trimmed);
    }
    lines_ = std::move(lines);
    effectiveFrom_ = effective;
    skipped += reader.skipped();
    if (skipped > 0) {
      log_.warn("[session] skipped malformed message lines",
                {{"session", id_}, {"lines", skipped}, {"path", path}});
    }
    if (reader.err()) return fail(wrapf(*reader.err(), "read {}", path));
    return ok();
  }();
  ::close(fd);
  return result;
}

Result<void> FileSession::Append(framework::MessagePtr message) {
  if (!message) return failf("cannot append a nil message");
  std::string line = framework::encode_message(*message);
  if (line.size() > kMaxTranscriptLine) {
    return failf(
        "append message: the message takes {} bytes as a transcript line, more than the {} a line "
        "may hold",
        line.size(), kMaxTranscriptLine);
  }
  // The mutex is held across the line's write, so a first reading of the file never sees a
  // message that is then appended to memory a second time, and file order is memory order.
  std::lock_guard lock(mu_);
  if (auto r = append_line(messagesPath(), line, {}); !r) return fail(wrap("append message", r.error()));
  if (message::IsCompaction(message)) effectiveFrom_ = lines_.size();
  lines_.push_back(line);
  ++count_;
  const bool titled = title_.empty() && message->role == framework::kRoleUser;
  if (titled) title_ = titleOf(std::span(&message, 1));
  // The message is stored; a failed state write only leaves the count and title to the next one.
  if (titled || count_ == 1) (void)writeState(stateForWrite());
  return ok();
}

std::vector<framework::MessagePtr> FileSession::Messages(bool effective) {
  std::lock_guard lock(mu_);
  (void)transcriptLocked();  // on a reading error, what is in memory serves
  std::vector<framework::MessagePtr> out;
  const size_t from = effective ? effectiveFrom_ : 0;
  out.reserve(lines_.size() - from);
  for (size_t i = from; i < lines_.size(); ++i) {
    if (auto m = framework::decode_message(lines_[i])) out.push_back(std::move(*m));
  }
  return out;
}

int64_t FileSession::Len() {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(lines_.size());
}

storage::Meta FileSession::Meta() {
  std::lock_guard lock(mu_);
  std::string title = title_;
  int64_t count = count_;
  if (title.empty() && transcriptLocked()) {
    title = titleOfLines(lines_);
    count = static_cast<int64_t>(lines_.size());
  }
  return storage::Meta{
      .ID = id_, .Title = title, .CreatedAt = createdAt_, .UpdatedAt = updatedAt_, .MessageCount = count};
}

}  // namespace tessarune::filestore
