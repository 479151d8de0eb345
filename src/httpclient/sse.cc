/*
 * Turns text cut at arbitrary points into events. Each piece joins buf_, and every line completed
 * there goes through line, which fills event_ until a blank line makes dispatch hand it to the
 * handler. A line still without its end stays in buf_ for the next piece; finish takes it as the
 * last line before a final dispatch.
 */
#include "httpclient/sse.h"

#include <utility>

namespace tessarune::httpclient {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

}  // namespace

bool SseParser::feed(std::string_view piece, const Handler& on_event) {
  if (after_cr_ && !piece.empty()) {
    if (piece.front() == '\n') piece.remove_prefix(1);
    after_cr_ = false;
  }
  buf_.append(piece);
  if (!started_) {
    // One or two bytes that may yet grow into the three-byte mark have to wait, since this choice
    // is made only once.
    if (buf_.size() < kBom.size() && kBom.starts_with(buf_)) return true;
    if (buf_.starts_with(kBom)) buf_.erase(0, kBom.size());
    started_ = true;
  }
  size_t start = 0;
  while (true) {
    const size_t end = buf_.find_first_of("\r\n", start);
    if (end == std::string::npos) break;
    size_t next = end + 1;
    if (buf_[end] == '\r') {
      // The line ends at once, without waiting to see whether an LF follows. The next piece drops
      // that LF, which would otherwise count as a blank line and dispatch the event too early.
      if (next == buf_.size()) {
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

bool SseParser::finish(const Handler& on_event) {
  if (!buf_.empty()) {
    const std::string last = std::exchange(buf_, std::string());
    if (!line(last, on_event)) return false;
  }
  return dispatch(on_event);
}

bool SseParser::line(std::string_view l, const Handler& on_event) {
  if (l.empty()) return dispatch(on_event);
  if (l.front() == ':') return true;  // a comment
  const size_t colon = l.find(':');
  const std::string_view field = l.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : l.substr(colon + 1);
  if (value.starts_with(' ')) value.remove_prefix(1);
  if (field == "data") {
    if (has_data_) event_.data += '\n';
    event_.data.append(value);
    has_data_ = true;
  } else if (field == "event") {
    event_.event = value.empty() ? "message" : std::string(value);
  } else if (field == "id" && value.find('\0') == std::string_view::npos) {
    event_.id = std::string(value);
  }
  return true;
}

bool SseParser::dispatch(const Handler& on_event) {
  // A blank line without data before it forgets the event name but keeps the id for later events.
  if (!has_data_) {
    event_.event = "message";
    return true;
  }
  SseEvent done = std::move(event_);
  event_ = SseEvent{};
  event_.id = done.id;
  has_data_ = false;
  return on_event(done);
}

}  // namespace tessarune::httpclient
