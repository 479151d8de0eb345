// The log file: a Writer that rotates by size.
//
// When a write would take the file past its size limit, the file is renamed to a backup named
// after it with the local time of the rotation, and a new file takes its place:
//   server.log  ->  server-2025-01-31T17-04-05.123.log  (server-...-1.log when that name is taken)
// After a rotation, and once when the file is first opened, a task of the writer's own removes the
// backups beyond the count and those last written before the age limit, and with compression turns
// each remaining backup into a gzip copy (".log.gz"). The copy is written under a temporary name
// and renamed, and only then is the backup removed, so a failed compression leaves it whole.
// Every file the writer creates is readable by its owner only (0600).
//
// Writes are serialised inside, so any number of handlers may share one writer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/time.h"
#include "obs/obs.h"

namespace tessarune::obs {

// A limit of 0 or less is no limit.
struct RotateOptions {
  int64_t max_size = 0;     // bytes of the file before it rotates
  Duration max_age{0};      // backups last written longer ago are removed
  int64_t max_backups = 0;  // the most backups kept, newest first
  bool compress = false;    // backups become gzip copies
};

class RotatingFile final : public Writer {
 public:
  // Opens nothing yet: the file is opened (created 0600 when missing) by the first write.
  RotatingFile(std::string path, RotateOptions opts);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends bytes, rotating first when they would not fit. A line longer than the limit still
  // goes into a file of its own.
  Result<size_t> write(std::string_view bytes) override;
  // Closes the file and waits for the pending removals and compressions. Lines written after
  // that are dropped.
  Result<void> Close();

  const std::string& path() const { return path_; }

 private:
  Result<void> open_existing();
  Result<void> open_new();
  Result<void> rotate();
  void request_mill();
  void mill_loop();
  void mill();

  const std::string path_;
  const RotateOptions opts_;

  std::mutex mu_;  // the file
  int fd_ = -1;
  int64_t size_ = 0;
  bool closed_ = false;

  std::mutex mill_mu_;  // the mill's requests
  std::condition_variable mill_cv_;
  bool mill_wanted_ = false;
  bool mill_stop_ = false;
  std::thread mill_thread_;
};

}  // namespace tessarune::obs
