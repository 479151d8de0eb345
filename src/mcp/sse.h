// Internal: an incremental reader of a server-sent event stream.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tessarune::mcp::detail {

struct SseEvent {
  std::string type = "message";
  std::string data;  // the data lines joined with "\n"
  std::string id;
};

class SseReader {
 public:
  // Takes the next piece of the stream, in any cut; calls on_event for each complete event and
  // stops early (returning false) when on_event does.
  bool feed(std::string_view chunk, const std::function<bool(const SseEvent&)>& on_event);

 private:
  bool line(std::string_view l, const std::function<bool(const SseEvent&)>& on_event);

  std::string buf_;
  bool started_ = false;   // past a leading byte-order mark
  bool after_cr_ = false;  // the last piece ended in "\r": a "\n" next belongs to that line end
  SseEvent event_;
  bool has_data_ = false;
};

}  // namespace tessarune::mcp::detail
