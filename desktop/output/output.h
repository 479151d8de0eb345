// The server's output as the launcher reads it: the first serving URL and the first exposure
// warning among the lines the server writes.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tessarune::desktop::output {

// What the server announced; an empty text has not been seen yet.
struct Notice {
  std::string ServingURL;  // the first url=http://... or url=https://... value
  std::string Exposure;    // the first line warning that the server listens beyond the loopback
  friend bool operator==(const Notice&, const Notice&) = default;
};

// Reads lines of one child's output. Line may be called from several threads at once (one per
// output stream); the first values stay, later lines never replace them.
class Reader {
 public:
  using Callback = std::function<void(const output::Notice&)>;

  // onNotice, when set, gets a copy of the notice each time a line changed it, outside the lock.
  explicit Reader(Callback onNotice = {}) : onNotice_(std::move(onNotice)) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // One line, without its line feed; an empty line is ignored.
  void Line(std::string_view line);

  // A copy of what has been seen so far.
  output::Notice Notice() const;

 private:
  mutable std::mutex mu_;
  output::Notice notice_;
  const Callback onNotice_;
};

std::shared_ptr<Reader> NewReader(Reader::Callback onNotice = {});

}  // namespace tessarune::desktop::output
