/*
 * Turns a multipart/form-data body into calls on a sink, without waiting for a whole part. Bytes
 * from feed() gather in buf_, and step() consumes them from the front, moving state_ from a
 * delimiter through a part's head to its content and on to the next delimiter. One part's content
 * may go out in several pieces, each a view into buf_ that holds only during the call. Two states
 * are final: done after the closing delimiter, and broken after bytes that do not parse.
 */
#include "httpserver/multipart.h"

#include <utility>
#include <vector>

#include "base/text.h"

namespace tessarune::httpserver::detail {

namespace {

// A part's head larger than this does not parse.
constexpr size_t kMaxPartHead = size_t{16} << 10;
// Blanks allowed after a delimiter before its line ends.
constexpr size_t kMaxPadding = 256;

struct Param {
  std::string key, value;
};

// The parameters after the first ";" of a header value: key=token or key="quoted text".
std::vector<Param> params_of(std::string_view v) {
  std::vector<Param> out;
  size_t i = v.find(';');
  // At the top of each round i stands on a ";", or is npos once the text is used up.
  while (i != std::string_view::npos && i < v.size()) {
    ++i;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    const size_t eq = v.find_first_of("=;", i);
    // A piece without "=" is skipped: in "form-data; x; name=a" the search from "x" meets ";"
    // first, and the next round starts there.
    if (eq == std::string_view::npos || v[eq] == ';') {
      i = eq;
      continue;
    }
    Param p{text::to_lower(text::trim_space(v.substr(i, eq - i))), {}};
    i = eq + 1;
    if (i < v.size() && v[i] == '"') {
      // Taken as it is up to the closing quote: browsers escape no backslash in a file name.
      const size_t close = v.find('"', i + 1);
      // A ";" inside the quotes belongs to the value, as the search for the next one starts at the
      // closing quote: "a;b" stays whole. Without a closing quote the rest of the text is the
      // value.
      p.value = std::string(v.substr(i + 1, close == std::string_view::npos ? close : close - i - 1));
      i = close == std::string_view::npos ? close : v.find(';', close);
    } else {
      const size_t end = v.find(';', i);
      p.value = std::string(text::trim_space(v.substr(i, end == std::string_view::npos ? end : end - i)));
      i = end;
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::string_view first_word(std::string_view v) {
  return text::trim_space(v.substr(0, v.find(';')));
}

// The part that a head announces; none when it is no form field.
std::optional<FormPart> part_of(std::string_view head) {
  std::optional<FormPart> part;
  // Held apart from the part, because Content-Type may come before Content-Disposition.
  std::string content_type;
  for (const auto& line : text::split(head, "\r\n")) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const std::string_view name = text::trim_space(std::string_view(line).substr(0, colon));
    const std::string_view value = text::trim_space(std::string_view(line).substr(colon + 1));
    if (text::equal_fold(name, "Content-Type")) content_type = std::string(value);
    if (!text::equal_fold(name, "Content-Disposition")) continue;
    if (!text::equal_fold(first_word(value), "form-data")) return std::nullopt;
    part.emplace();
    // Tells an empty name, which is accepted, from a missing one, which makes the head fail.
    bool named = false;
    for (auto& p : params_of(value)) {
      if (p.key == "name") part->name = std::move(p.value), named = true;
      if (p.key == "filename") part->filename = std::move(p.value);
    }
    if (!named) return std::nullopt;
  }
  if (part) part->content_type = std::move(content_type);
  return part;
}

}  // namespace

bool is_multipart_form(std::string_view content_type) {
  return text::equal_fold(first_word(content_type), "multipart/form-data");
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  if (!is_multipart_form(content_type)) return std::nullopt;
  for (auto& p : params_of(content_type)) {
    if (p.key == "boundary" && !p.value.empty()) return std::move(p.value);
  }
  return std::nullopt;
}

// buf_ starts with a CRLF that is not in the body, so a delimiter at the very start, with no line
// before it, is found like the later ones.
MultipartParser::MultipartParser(std::string boundary, Sink sink)
    : delimiter_("\r\n--" + boundary), sink_(std::move(sink)), buf_("\r\n") {}

bool MultipartParser::feed(std::string_view bytes) {
  if (state_ == State::broken) return false;
  if (state_ == State::done) return true;
  buf_.append(bytes);
  while (step()) {
  }
  return state_ != State::broken;
}

bool MultipartParser::step() {
  switch (state_) {
    case State::preamble:
    case State::content: {
      const size_t at = buf_.find(delimiter_);
      // Without a delimiter, all but what could be its beginning is content (or preamble).
      const size_t take =
          at != std::string::npos ? at : buf_.size() - std::min(buf_.size(), delimiter_.size() - 1);
      // With a delimiter of 5 bytes and 20 bytes in buf_ without one, 16 go out and 4 stay, so a
      // delimiter split between two feeds is still found.
      if (state_ == State::content && take > 0) sink_.content(std::string_view(buf_).substr(0, take));
      if (at == std::string::npos) {
        buf_.erase(0, take);
        return false;
      }
      buf_.erase(0, at + delimiter_.size());
      state_ = State::after_delimiter;
      return true;
    }
    case State::after_delimiter: {
      // Two bytes are needed to tell the closing "--" from a line end.
      if (buf_.size() < 2) return false;
      if (buf_.starts_with("--")) {
        state_ = State::done;
        // What follows the closing delimiter is dropped, here and in later feeds.
        buf_.clear();
        return false;
      }
      const size_t eol = buf_.find("\r\n");
      if (eol == std::string::npos) {
        if (buf_.size() > kMaxPadding) state_ = State::broken;
        return false;
      }
      // The first byte that is no blank must be the CR at eol; other text after the boundary
      // breaks the form.
      if (buf_.find_first_not_of(" \t") < eol) {
        state_ = State::broken;
        return false;
      }
      buf_.erase(0, eol + 2);
      state_ = State::head;
      return true;
    }
    case State::head:
      return head_ended();
    case State::done:
      buf_.clear();
      return false;
    case State::broken:
      return false;
  }
  return false;
}

bool MultipartParser::head_ended() {
  // A part without header lines has its blank line at once.
  const size_t end = buf_.starts_with("\r\n") ? 0 : buf_.find("\r\n\r\n");
  // Checked for an unfinished head too, so one that never ends cannot keep growing buf_.
  if ((end == std::string::npos ? buf_.size() : end) > kMaxPartHead) {
    state_ = State::broken;
    return false;
  }
  if (end == std::string::npos) return false;
  auto part = part_of(std::string_view(buf_).substr(0, end));
  if (!part) {
    state_ = State::broken;
    return false;
  }
  buf_.erase(0, end == 0 ? 2 : end + 4);
  sink_.head(std::move(*part));
  state_ = State::content;
  return true;
}

}  // namespace tessarune::httpserver::detail
