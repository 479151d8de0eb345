/*
 * Splits the pieces into lines, gathers fields in current_ and calls back at a blank line or at
 * finish(). partial_ and after_cr_ carry an unfinished line and a CR over to the next piece.
 */
#include "openai/sse.h"

namespace tessarune::openai {

void SseParser::feed(std::string_view piece) {
  for (const char c : piece) {
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') continue;  // the LF of a CRLF split across pieces or not
    }
    if (c == '\r' || c == '\n') {
      after_cr_ = c == '\r';
      line(partial_);
      partial_.clear();
    } else {
      partial_ += c;
    }
  }
}

void SseParser::finish() {
  if (!partial_.empty()) {
    line(partial_);
    partial_.clear();
  }
  dispatch();
}

void SseParser::line(std::string_view l) {
  if (l.empty()) {
    dispatch();
    return;
  }
  if (l.front() == ':') return;
  const size_t colon = l.find(':');
  const std::string_view field = l.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : l.substr(colon + 1);
  if (value.starts_with(' ')) value.remove_prefix(1);
  if (field == "data") {
    // Tests the flag and not the text, so an empty first line counts: "data:" then "data: x" gives
    // a line feed and x.
    if (has_data_) current_.data += '\n';
    current_.data += value;
    has_data_ = true;
  } else if (field == "event") {
    current_.event = value;
  } else if (field == "id") {
    current_.id = value;
  }
}

void SseParser::dispatch() {
  // An event without a data line is dropped, along with its event and id.
  if (has_data_) on_event_(current_);
  current_ = SseEvent{};
  has_data_ = false;
}

}  // namespace tessarune::openai
