/*
 * Builds what goes on the wire for an answer held in a context. written_answer chooses between a
 * file and the body in memory, settles status, range and length, and has head_of write the status
 * line and headers. stream_head does the same for an event stream, whose length is not known in
 * advance. Both add the framing header and the blank line themselves, because head_of leaves the
 * head open.
 */
#include "httpserver/answer.h"

#include <boost/beast/http/status.hpp>

#include "base/text.h"
#include "httpserver/range.h"

namespace tessarune::httpserver::detail {

namespace {

namespace http = boost::beast::http;

std::string_view reason(int status) {
  // Beast's table leaves out the code that clients still name by its old phrase.
  if (status == 418) return "I'm a teapot";
  const auto known = http::int_to_status(static_cast<unsigned>(status));
  if (known == http::status::unknown) return "";
  const auto text = http::obsolete_reason(known);
  return std::string_view(text.data(), text.size());
}

// Headers the engine writes itself, whatever a handler set.
bool engine_header(std::string_view name) {
  for (std::string_view own : {"Content-Length", "Transfer-Encoding", "Connection"}) {
    if (text::equal_fold(name, own)) return true;
  }
  return false;
}

// A line break inside a header would start a header (or a body) of its own.
bool one_line(std::string_view s) {
  return s.find_first_of("\r\n") == std::string_view::npos;
}

// The result has no closing blank line, so callers can append headers and must end the head
// themselves. A content type passed in replaces one the handler set, which avoids sending two.
std::string head_of(const Context& c, int status, std::string_view content_type, After after) {
  std::string h = fmt::format("HTTP/1.1 {} {}\r\n", status, reason(status));
  for (const auto& [name, value] : c.answer_headers()) {
    if (engine_header(name) || !one_line(name) || !one_line(value)) continue;
    if (!content_type.empty() && text::equal_fold(name, "Content-Type")) continue;
    h += name + ": " + value + "\r\n";
  }
  if (!content_type.empty()) h += fmt::format("Content-Type: {}\r\n", content_type);
  if (after == After::close) h += "Connection: close\r\n";
  if (after == After::keep_old_client) h += "Connection: keep-alive\r\n";
  return h;
}

bool reads(const Context& c) {
  return c.method() == "GET" || c.method() == "HEAD";
}

}  // namespace

Written written_answer(const Context& c, After after) {
  const int status = c.answered() ? c.status() : 200;
  const bool no_body = status == 204 || status == 304 || (status >= 100 && status < 200);
  // HEAD still gets the Content-Length that GET would have, but no body.
  const bool head_only = no_body || c.method() == "HEAD";
  Written w;
  std::string type = c.content_type();
  if (type.empty() && !c.answer_body().empty()) type = "text/plain; charset=utf-8";

  if (const auto& file = c.file_body()) {
    RangeAnswer r;
    // With If-Range present the Range is left unread and the whole file goes out, as the condition
    // is not evaluated here.
    if (status == 200 && reads(c) && !c.has_header("If-Range")) r = range_of(c.header("Range"), file->size);
    if (r.kind == RangeAnswer::Kind::unsatisfiable) {
      w.head = head_of(c, 416, "", after) +
               fmt::format("Content-Range: bytes */{}\r\nContent-Length: 0\r\n\r\n", file->size);
      return w;
    }
    const bool part = r.kind == RangeAnswer::Kind::part;
    w.offset = part ? r.first : 0;
    // Both ends of a range count: bytes 0 to 99 make a length of 99 - 0 + 1 = 100.
    w.length = part ? r.last - r.first + 1 : file->size;
    w.head = head_of(c, part ? 206 : status, type, after);
    if (part) w.head += fmt::format("Content-Range: bytes {}-{}/{}\r\n", r.first, r.last, file->size);
    // status keeps the context's 200 even when the head says 206, so partial answers carry this
    // header too.
    if (status == 200) w.head += "Accept-Ranges: bytes\r\n";
    w.head += fmt::format("Content-Length: {}\r\n\r\n", w.length);
    if (!head_only) w.file = file;
    return w;
  }
  w.head = head_of(c, status, type, after);
  if (!no_body) w.head += fmt::format("Content-Length: {}\r\n", c.answer_body().size());
  w.head += "\r\n";
  if (!head_only) w.body = c.answer_body();
  return w;
}

// Without chunking the head states no length, so only closing the connection can mark the end of
// the stream.
std::string stream_head(const Context& c, bool chunked, After after) {
  return head_of(c, 200, c.content_type(), after) + (chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "\r\n");
}

}  // namespace tessarune::httpserver::detail
