// The HTTP server: our adapter over an asynchronous engine (Boost.Beast's parser on Asio).
//
// A request passes, in this order: the global middleware; the route of its method and path (path
// parameters written ":name", unescaped); a redirect (308) when only a surplus trailing "/" keeps
// it from a route of its method; the fallback, which takes any method (there are no 405 answers);
// else 404. A middleware that answers or aborts ends the
// request there.
//
// Bodies are read by the server before the handler runs, never beyond the route's limit: a
// Content-Length above it, or a chunked body that grows past it, is answered by the route's
// too-large handler, the rest is not read and the connection closes after that answer. A body sent
// with "Content-Encoding: gzip" or "deflate" is decoded, and the limit counts what it decodes to.
// A route with stream_form gets a multipart body part by part while it arrives
// (Context::form_stream); one that grows past the limit ends the stream with an error, and the
// too-large handler's answer replaces the handler's.
//
// A few I/O threads read and write every connection; handlers run on a pool that grows while
// handlers block, so a handler may wait, and may open an event stream that outlives it. The
// bounds: a request head of 64 KiB and 100 header lines (431), 10 s for a head from its first byte,
// 5 s for the next request on an idle connection, 60 s for a body or an answer that moves no byte,
// and a limit on open connections. Range is honoured only on file answers (Context::file).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "httpserver/context.h"

namespace tessarune::httpserver {

struct RouteOptions {
  size_t max_body = 0;       // the largest body read; 0: the server's limit
  Handler too_large;         // answers a body above the limit; none: the server's
  bool stream_form = false;  // a multipart body reaches the handler as it arrives
};

class Server {
 public:
  // "host:port"; an empty host listens on every interface, port 0 on a free port.
  explicit Server(std::string listen_addr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registration, before listen.
  void use(Handler middleware);
  void handle(std::string method, std::string pattern, Handler handler, RouteOptions options = {});
  void set_fallback(Handler handler);
  // The limit of routes that set none, and of the fallback (16 MiB and a plain 413 by default).
  void set_body_limit(size_t max_body, Handler too_large);

  // Binds and serves until stop; fails when the address cannot be bound.
  Result<void> listen();
  bool running() const;
  // The bound port, once listen has bound it; 0 before.
  int port() const;
  // Ends listen and every request's context; listen returns once every connection has ended.
  void stop();
  const std::string& listen_addr() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "host:port" split as listen addresses and Host headers are: an IPv6 host in brackets
// ("[::1]:80"); the port may be empty. None when there is no port separator or the brackets are
// malformed.
struct HostPort {
  std::string host;
  std::string port;
};
std::optional<HostPort> split_host_port(std::string_view s);

// Answers with the regular file below dir that the request's path names at "/" (in a folder, its
// index), as a file answer; false, with nothing answered, when there is none. Links may not lead
// out of dir.
bool serve_file_under(Context& c, const std::string& dir, const std::string& index);

// The content type of a file name by its extension (case-insensitive), for the common web
// types; "application/octet-stream" for any other or none.
std::string content_type_of(std::string_view name);

}  // namespace tessarune::httpserver
