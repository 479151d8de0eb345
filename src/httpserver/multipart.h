// A multipart/form-data body parsed while it arrives: each part's head, then its content in
// pieces. Internal to the package.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "httpserver/context.h"

namespace tessarune::httpserver::detail {

// Whether a Content-Type names a multipart/form-data body.
bool is_multipart_form(std::string_view content_type);
// Its boundary parameter; none when it has none (or an empty one).
std::optional<std::string> multipart_boundary(std::string_view content_type);

class MultipartParser {
 public:
  struct Sink {
    std::function<void(FormPart)> head;             // a part begins (its content empty)
    std::function<void(std::string_view)> content;  // more of the current part
  };

  MultipartParser(std::string boundary, Sink sink);

  // Takes the next bytes of the body; false once it does not parse (then it takes no more).
  bool feed(std::string_view bytes);
  // Whether the body so far is a whole form: its closing delimiter came.
  bool complete() const { return state_ == State::done; }

 private:
  enum class State { preamble, after_delimiter, head, content, done, broken };

  // One step on buf_; false when it needs more bytes.
  bool step();
  bool head_ended();

  const std::string delimiter_;  // CRLF "--" boundary
  Sink sink_;
  State state_ = State::preamble;
  std::string buf_;
};

}  // namespace tessarune::httpserver::detail
