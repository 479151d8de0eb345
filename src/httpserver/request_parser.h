// One request parsed as its bytes arrive: the head within its bounds, then the body with its
// chunk framing removed. Internal to the package; the parser's library stays in its .cc file.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "httpserver/exchange.h"

namespace tessarune::httpserver::detail {

class RequestParser {
 public:
  // A request head larger than this, or with more header lines, is answered 431.
  static constexpr size_t kMaxHead = size_t{64} << 10;
  static constexpr size_t kMaxHeaderLines = 100;

  enum class Status {
    more,       // give it more bytes
    head,       // the head is complete (returned once)
    body_done,  // the body is complete: the request is over
    too_large,  // 431
    bad,        // 400
  };

  RequestParser();
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // Parses from bytes; consumed is set to the bytes used (the rest belongs to what follows).
  Status put(std::string_view bytes, size_t& consumed);
  // The head, once put returned head; its remote address is left empty.
  RequestHead head() const;
  unsigned version() const;
  // Whether the client lets the connection carry another request.
  bool keep_alive() const;
  bool expects_continue() const;
  // Where body bytes go once the head is complete.
  void on_body(std::function<void(std::string_view)> sink);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessarune::httpserver::detail
