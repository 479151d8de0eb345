/*
 * Stores checkpoint payloads as files, each wrapped in a short header that lets a read tell a
 * whole file from a damaged one. A write builds the envelope in memory and hands it to the atomic
 * writer. A read checks the envelope; a file that cannot be read or decoded is renamed aside and
 * treated as missing, after which the legacy folder, if configured, is tried. Keys are validated
 * before they become paths, and get, set and del do their file work under one mutex.
 */
#include "storage/filestore/checkpoint.h"

#include <cstdio>
#include <cstring>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "persist/persist.h"
#include "storage/filestore/files.h"
#include "storage/filestore/filestore.h"

namespace tessarune::filestore {

const Error errEmptyCheckpoint("empty checkpoint");
const Error errMalformedCheckpoint("malformed checkpoint");

namespace {

constexpr char kMagic[4] = {'C', 'K', 'P', 'T'};
constexpr std::byte kVersion{1};
// 4 bytes of magic, 1 of version and 8 of length, so the payload starts at offset 13.
constexpr size_t kHeaderBytes = 13;

// Keeps errMalformedCheckpoint as the cause, so the kind stays testable while the text adds
// detail, as in "malformed checkpoint: truncated header (5 bytes)".
template <class... Args>
Error malformed(fmt::format_string<Args...> f, Args&&... args) {
  return Error::with_cause(
      errMalformedCheckpoint.message() + ": " + fmt::format(f, std::forward<Args>(args)...),
      errMalformedCheckpoint);
}

}  // namespace

Result<std::span<const std::byte>> decodeCheckPoint(std::span<const std::byte> b) {
  // Zero bytes get an error of their own because readFile takes them for an empty payload, not for
  // damage.
  if (b.empty()) return fail(errEmptyCheckpoint);
  if (b.size() < kHeaderBytes) return fail(malformed("truncated header ({} bytes)", b.size()));
  const std::string_view magic(reinterpret_cast<const char*>(b.data()), 4);
  if (magic != std::string_view(kMagic, 4)) return fail(malformed("bad magic {}", text::quote(magic)));
  if (b[4] != kVersion) return fail(malformed("unsupported version {}", static_cast<int>(b[4])));
  uint64_t length = 0;
  // The most significant byte comes first: six zero bytes, then 0x01 and 0x2c, give (1 << 8) |
  // 0x2c = 300.
  for (size_t i = 5; i < kHeaderBytes; ++i) length = (length << 8) | static_cast<uint8_t>(b[i]);
  const size_t have = b.size() - kHeaderBytes;
  // The match must be exact, so a file cut short and one with trailing bytes are both refused.
  if (length != have) return fail(malformed("length mismatch, header says {}, have {}", length, have));
  // This is a view into b and lives only as long as the caller's buffer.
  return b.subspan(kHeaderBytes);
}

std::vector<std::byte> encodeCheckPoint(std::span<const std::byte> payload) {
  std::vector<std::byte> out;
  out.reserve(kHeaderBytes + payload.size());
  for (char c : kMagic) out.push_back(static_cast<std::byte>(c));
  out.push_back(kVersion);
  const uint64_t n = payload.size();
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::byte>((n >> shift) & 0xff));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

fileCheckpointStore::fileCheckpointStore(std::string root, std::string id, std::string legacy_root,
                                         logging::Logger log)
    : root_(std::move(root)),
      id_(std::move(id)),
      legacy_root_(std::move(legacy_root)),
      log_(std::move(log)) {}

std::string fileCheckpointStore::dir() const {
  return path::join(root_, id_, "checkpoints");
}

// The key becomes a file name, so it must pass the session-id rule first. legacyPath checks
// nothing itself and relies on its callers having resolved the key.
Result<std::string> fileCheckpointStore::resolve(const std::string& key) const {
  if (auto r = validateID(key); !r) return fail(wrap("invalid checkpoint id", r.error()));
  return path::join(dir(), key + ".ckpt");
}

std::string fileCheckpointStore::legacyPath(const std::string& key) const {
  return path::join(legacy_root_, key + ".ckpt");
}

// Called with mu_ held. The rename replaces an earlier ".corrupt" file of the same key; if it
// fails, the file stays in place and the next read meets it again.
void fileCheckpointStore::quarantine(const std::string& path, const Error& cause) {
  const std::string aside = path + ".corrupt";
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    const Error err = wrapf(Error::from_errno(errno), "rename {} {}", path, aside);
    log_.error("[checkpoint] session is corrupt and quarantine failed",
               {{"cause", cause}, {"err", err}, {"path", path}});
    return;
  }
  log_.warn("[checkpoint] session is corrupt; quarantined", {{"cause", cause}, {"path", aside}});
}

std::optional<std::vector<std::byte>> fileCheckpointStore::readFile(const std::string& path) {
  auto content = fs::read_file(path);
  if (!content) {
    if (!fs::is_not_exist(content.error())) quarantine(path, content.error());
    return std::nullopt;
  }
  auto payload = decodeCheckPoint(std::as_bytes(std::span(*content)));
  // The bytes are copied out because the decoded span points into content, which ends with this
  // call.
  if (payload) return std::vector<std::byte>(payload->begin(), payload->end());
  if (is(payload.error(), errEmptyCheckpoint)) return std::vector<std::byte>{};
  quarantine(path, payload.error());
  return std::nullopt;
}

Result<std::optional<std::vector<std::byte>>> fileCheckpointStore::get(const Context&,
                                                                       const std::string& key) {
  const std::string path = TRY(resolve(key));
  std::lock_guard lock(mu_);
  // An empty vector still counts as a value, so a zero-byte file ends the search here. A file just
  // quarantined yields nullopt, and the search goes on to the legacy folder.
  if (auto payload = readFile(path)) return payload;
  if (legacy_root_.empty()) return std::nullopt;
  const std::string legacy = legacyPath(key);
  auto payload = readFile(legacy);
  if (payload)
    log_.info("[checkpoint] read a checkpoint from the legacy directory",
              {{"session", key}, {"path", legacy}});
  return payload;
}

Result<void> fileCheckpointStore::set(const Context&, const std::string& key,
                                      std::span<const std::byte> payload) {
  const std::string path = TRY(resolve(key));
  const std::vector<std::byte> envelope = encodeCheckPoint(payload);
  std::lock_guard lock(mu_);
  const std::string_view data(reinterpret_cast<const char*>(envelope.data()), envelope.size());
  // Creates the "checkpoints" folder but not the session folder above it, so a late write cannot
  // revive a deleted session.
  if (auto r = make_dir_in_session(dir()); !r) return fail(wrapf(r.error(), "write checkpoint {}", key));
  if (auto r = persist::AtomicWrite(path, data, ".ckpt.tmp"); !r) {
    return fail(wrapf(r.error(), "write checkpoint {}", key));
  }
  return ok();
}

Result<void> fileCheckpointStore::del(const Context&, const std::string& key) {
  const std::string path = TRY(resolve(key));
  std::lock_guard lock(mu_);
  if (auto r = fs::remove(path); !r) return fail(wrapf(r.error(), "delete checkpoint {}", key));
  if (legacy_root_.empty()) return ok();
  // The legacy copy must go too, or the next get would fall back to it and return the deleted
  // checkpoint.
  if (auto r = fs::remove(legacyPath(key)); !r)
    return fail(wrapf(r.error(), "delete legacy checkpoint {}", key));
  return ok();
}

}  // namespace tessarune::filestore
