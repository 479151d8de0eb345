// Server-sent events, parsed from body pieces as they arrive.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tessarune::httpclient {

struct SseEvent {
  std::string event = "message";  // the "event:" field
  std::string data;               // the "data:" lines joined with line feeds
  std::string id;                 // the last "id:" seen, also in an earlier event
};

// Feed it pieces of a stream in order, cut anywhere. Lines end with CR, LF or CRLF; a leading
// byte-order mark, comment lines and unknown fields are skipped; an event without data lines is
// none. The handler returns false to stop: feed then returns false at once.
class SseParser {
 public:
  using Handler = std::function<bool(const SseEvent&)>;

  bool feed(std::string_view piece, const Handler& on_event);
  // The stream ended: an event not yet closed by a blank line is delivered too.
  bool finish(const Handler& on_event);

 private:
  bool line(std::string_view l, const Handler& on_event);
  bool dispatch(const Handler& on_event);

  std::string buf_;
  bool started_ = false;   // past a leading byte-order mark
  bool after_cr_ = false;  // the last piece ended in CR: an LF next belongs to that line end
  SseEvent event_;
  bool has_data_ = false;
};

}  // namespace tessarune::httpclient
