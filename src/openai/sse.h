// Server-sent events, parsed from body pieces as they arrive.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tessarune::openai {

struct SseEvent {
  std::string event;  // the "event:" field; "" means "message"
  std::string data;   // the "data:" lines joined with line feeds
  std::string id;
};

// Feed it pieces of a stream in order; it calls back once per complete event. Lines end with CR,
// LF or CRLF, also when a piece splits them; comment lines and unknown fields are skipped.
class SseParser {
 public:
  using Callback = std::function<void(const SseEvent&)>;
  explicit SseParser(Callback on_event) : on_event_(std::move(on_event)) {}

  void feed(std::string_view piece);
  // The stream ended: an event not yet closed by a blank line is delivered.
  void finish();

 private:
  void line(std::string_view l);
  void dispatch();

  Callback on_event_;
  std::string partial_;
  bool after_cr_ = false;
  SseEvent current_;
  bool has_data_ = false;
};

}  // namespace tessarune::openai
