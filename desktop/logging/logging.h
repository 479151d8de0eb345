// The launcher's rotating log files: time-stamped lines from the launcher itself and raw bytes from
// its children (the server, the watchdog), in one file that rotates before it would pass 2 MiB,
// keeping five old files (<path>.1 newest to <path>.5 oldest).
//
// A Logger is a cheap handle; copies share one file. A default-made Logger is absent: every method
// does nothing and Write reports all bytes as written. Logging never fails its writers: only the
// result of a raw Write tells of a failed write.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"

namespace tessarune::desktop::logging {

inline constexpr int64_t kMaxBytes = 2 * 1024 * 1024;
inline constexpr int kKeep = 5;

class Logger {
 public:
  Logger() = default;  // absent

  bool present() const { return state_ != nullptr; }

  // One line: local "YYYY-MM-DD hh:mm:ss", a blank, the message as it is, a line feed.
  template <class... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) const {
    if (state_) line(fmt::format(format, std::forward<Args>(args)...));
  }

  // Appends bytes as they are, for children's output. Returns the count written, or the error of
  // the file's write; without a file (absent, closed, or lost in a rotation) all of bytes.
  Result<size_t> Write(std::string_view bytes) const;

  // Closes the file; later lines are dropped. Returns the error of closing.
  Result<void> Close() const;

  struct State;

 private:
  friend Result<Logger> New(const std::string& path);
  explicit Logger(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void line(std::string_view message) const;

  std::shared_ptr<State> state_;
};

// Opens path for appending (0600, its directory made 0700): "logging: create <dir>: " or
// "logging: open <path>: " on failure.
Result<Logger> New(const std::string& path);

}  // namespace tessarune::desktop::logging
