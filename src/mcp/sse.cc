/*
 * Turns stream pieces, cut anywhere, into events. feed buffers the text and hands each complete
 * line to line(), which gathers fields in event_ until a blank line completes it; an unfinished
 * line or event waits in the members for the next call.
 */
#include "mcp/sse.h"

namespace tessarune::mcp::detail {

bool SseReader::feed(std::string_view chunk, const std::function<bool(const SseEvent&)>& on_event) {
  if (after_cr_ && !chunk.empty()) {
    if (chunk.front() == '\n') chunk.remove_prefix(1);
    after_cr_ = false;
  }
  buf_.append(chunk);
  if (!started_) {
    // One or two bytes that could begin a byte-order mark are held back, so a mark split across
    // pieces is still removed.
    if (buf_.size() < 3 && std::string_view("\xEF\xBB\xBF").starts_with(buf_)) return true;
    if (buf_.starts_with("\xEF\xBB\xBF")) buf_.erase(0, 3);
    started_ = true;
  }
  size_t start = 0;
  while (true) {
    const size_t end = buf_.find_first_of("\r\n", start);
    if (end == std::string::npos) break;
    size_t next = end + 1;
    if (buf_[end] == '\r') {
      if (next == buf_.size()) {
        // The line is handled now, without waiting for another byte. After "data: a\r", a next
        // piece "\n" is dropped; it would otherwise count as a blank line and end the event early.
        after_cr_ = true;
      } else if (buf_[next] == '\n') {
        ++next;
      }
    }
    const bool go_on = line(std::string_view(buf_).substr(start, end - start), on_event);
    start = next;
    if (!go_on) {
      buf_.erase(0, start);
      return false;
    }
  }
  buf_.erase(0, start);
  return true;
}

bool SseReader::line(std::string_view l, const std::function<bool(const SseEvent&)>& on_event) {
  if (l.empty()) {
    if (!has_data_) {
      event_.type = "message";
      return true;
    }
    SseEvent done = std::move(event_);
    const std::string id = done.id;
    event_ = SseEvent{};
    event_.id = id;  // the last event id carries over
    has_data_ = false;
    return on_event(done);
  }
  if (l.front() == ':') return true;  // a comment
  const size_t colon = l.find(':');
  std::string_view field = l.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : l.substr(colon + 1);
  // Only one space goes: a value of two spaces and "x" keeps the second.
  if (value.starts_with(' ')) value.remove_prefix(1);
  if (field == "data") {
    if (has_data_) event_.data += '\n';
    event_.data.append(value);
    has_data_ = true;
  } else if (field == "event") {
    event_.type = value.empty() ? "message" : std::string(value);
  } else if (field == "id" && value.find('\0') == std::string_view::npos) {
    event_.id = std::string(value);
  }
  return true;
}

}  // namespace tessarune::mcp::detail
