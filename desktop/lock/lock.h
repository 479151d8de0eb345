// Per-user instance locks: an exclusive flock on a file that also carries a small JSON record
// (holder pid, server port, start time), so that a second launcher finds the running one.
//
// The lock lasts while the holder keeps the file open; the system drops it when the holder ends for
// any reason, so a lock whose holder died is free again at once. The record is written into the
// locked file itself, never by a rename: the lock belongs to that very file. Readers do not lock, so
// a reader may meet a record that the holder is rewriting and get a parse error.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/time.h"

namespace tessarune::desktop::lock {

// "lock: another instance already holds it": Acquire found the lock held by another process.
extern const Error ErrHeld;

// The record inside a lock file, written as {"pid":..,"port":..,"started_at":".."}.
struct Info {
  int64_t PID = 0;
  int64_t Port = 0;  // the server's port; 0 until a server has been started
  Time StartedAt;    // when the record was written; local time with its zone offset
  friend bool operator==(const Info&, const Info&) = default;
};

// A held lock. An absent one (default-made or moved from) does nothing. The destructor releases a
// lock still held.
class Lock {
 public:
  Lock() = default;
  ~Lock();
  Lock(Lock&& other) noexcept;
  Lock& operator=(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  bool held() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // Removes the lock file while it still names the held file, gives the lock up and closes the
  // file, in that order, so that no starting instance can lock a file that is about to go. The
  // result is that of closing; a failed removal is ignored.
  Result<void> Release();

 private:
  friend Result<Lock> Acquire(const std::string& path, const Info& info);
  Lock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::string path_;
  int fd_ = -1;
};

// Takes the lock at path (creating the file, 0600) and writes info into it. Fails with ErrHeld,
// leaving the file untouched, when another process holds it; else with "lock: open <path>: ",
// "lock: flock <path>: " or the record's write error.
Result<Lock> Acquire(const std::string& path, const Info& info);

// The record in a lock file: "lock: read <path>: " or "lock: parse <path>: " on failure.
Result<Info> Read(const std::string& path);

// Rewrites the record of a lock this process holds, in place (creating the file, 0600, if it is
// gone): "lock: create <dir>: " or "lock: write <path>: " on failure.
Result<void> Write(const std::string& path, const Info& info);

// Deletes a lock file; one already gone is no error, else "lock: remove <path>: ".
Result<void> Remove(const std::string& path);

}  // namespace tessarune::desktop::lock
