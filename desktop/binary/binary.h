// The installer of the server program: a release is staged (archive and checksum list downloaded,
// the archive's SHA-256 checked, unpacked without escapes, the program found and run to confirm
// its version and root flags) and only then put in place, with one rename.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "desktop/capability/capability.h"
#include "desktop/release/release.h"
#include "httpclient/http.h"

namespace tessarune::desktop::binary {

// How long the staged program's "version" and "--help" runs may take each: one that hangs fails
// the stage.
inline constexpr Duration kRunLimit = std::chrono::seconds(10);

// What a stage may take at most: the archive's download, checksums.txt, and everything the archive
// unpacks to. Beyond a bound the stage fails and its folder is removed.
inline constexpr uint64_t kMaxArchive = uint64_t{256} << 20;
inline constexpr uint64_t kMaxChecksums = uint64_t{64} << 10;
inline constexpr uint64_t kMaxUnpacked = uint64_t{512} << 20;

// The program that a commit replaced, kept beside the target as <target>.previous until the new
// one has proved itself. Neither is done when it goes: a copy left behind is replaced by the next
// commit.
class Replaced {
 public:
  Replaced() = default;
  // Puts the previous program back in one rename; when there was none, removes the new one.
  // Failures: "binary: put the previous program back: ...", "binary: remove the new program: ...".
  Result<void> Restore();
  // The new program stays; the previous copy is removed.
  void Keep();

 private:
  friend class Staged;
  std::string target_;
  bool had_previous_ = false;
};

// A verified program in a private staging directory. It removes that directory when it goes
// (Discard), so downloaded files never outlive it.
class Staged {
 public:
  Staged() = default;
  Staged(Staged&& other) noexcept;
  Staged& operator=(Staged&& other) noexcept;
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;
  ~Staged() { Discard(); }

  std::string Path;  // the verified program inside the staging directory
  std::string Tag;   // the release tag

  // Copies the program to <target>.new (flushed), makes it 0755, keeps a regular file at the
  // target as <target>.previous (a second name, nothing copied) and renames the copy over the
  // target, so a start sees the old or the new program, never a part; then flushes the directory.
  // The staging directory stays. Failures: "binary: there is nothing staged", "binary: open
  // <path>: ...", "binary: write <target>.new: ...", "binary: make the new binary runnable: ...",
  // "binary: keep the previous program: ...", "binary: put the new binary in place: ..."; neither
  // the copy nor the previous name stays behind, and the target is as it was.
  Result<Replaced> Commit() const;
  // Removes the staging directory with everything in it; again, it does nothing.
  void Discard();

  const std::string& dir() const { return dir_; }

 private:
  friend struct Installer;
  std::string target_;
  std::string dir_;  // "" once discarded
};

struct Installer {
  std::string Target;                          // where the program is installed (<Bin>/tessarune)
  std::optional<release::Client> Releases;     // for its web base; none: release::New()
  std::string OS;                              // "" means linux
  std::string Arch;                            // "" means amd64
  std::optional<httpclient::HttpClient> HTTP;  // downloads; none: the default transport, 600 s
  // The program's version text; none: "<program> version", its standard output trimmed.
  std::function<Result<std::string>(const Context&, const std::string& program)> versionOf;
  // The program's root flags; none: capability::Probe ("<program> --help").
  std::function<Result<capability::Capabilities>(const Context&, const std::string& program)> probe;

  // Stages the release of tag in a fresh "tessarune-stage-*" directory (0700) beside the install
  // folder (the folder of Target): the archive for OS and Arch and checksums.txt are downloaded
  // (within kMaxArchive and kMaxChecksums), the archive's digest must match its line, the archive
  // is unpacked (within kMaxUnpacked), the one program in it found and made runnable; only then is
  // it run: it must report exactly tag as its version and take both root flags. On every failure
  // the directory is gone and the target untouched. A tag that CheckTag refuses fails before
  // anything is made or asked.
  Result<Staged> Stage(const Context& ctx, const std::string& tag) const;

 private:
  // The program reports tag as its version and takes both root flags.
  Result<void> verify(const Context& ctx, const std::string& program, const std::string& tag) const;
};

}  // namespace tessarune::desktop::binary
