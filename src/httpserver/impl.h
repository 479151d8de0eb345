// The server's state and the steps of one request. Internal to the package.
#pragma once

#include <httplib.h>

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "httpserver/router.h"
#include "httpserver/server.h"

namespace tessarune::httpserver {

// The engine, with its listening socket in reach.
class Engine : public httplib::Server {
 public:
  socket_t listening_socket() const { return svr_sock_; }
};

// The text of an exception for the server's log: its what() for a std::exception.
std::string exception_text(std::exception_ptr e);

struct Server::Impl {
  explicit Impl(std::string addr);

  // The whole way of one request (see server.h); reader is none for methods without a body.
  void serve(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);
  // Before a client that asked to wait sends its body: 100 to go on, or the too-large answer's
  // status when the declared length is over the limit, so the body is never sent.
  int expect_continue(const httplib::Request& req, httplib::Response& res);

  std::string addr;
  Engine engine;
  std::vector<Handler> middleware;
  detail::Router router;
  Handler fallback;
  std::string static_dir, static_index;
  RouteOptions limits;
  std::atomic<int> port{0};
  tessarune::Context root;  // every request's context derives from it; stop ends it
  CancelFunc stop_requests;

 private:
  enum class Body { read, unreadable_form, answered };
  Body read_body(httpserver::Context& c, const httplib::Request& req, const httplib::ContentReader& reader,
                 const RouteOptions& options);
  // The options with the server's limit and too-large answer where the route sets none.
  RouteOptions effective(const RouteOptions& options) const;
  // Whether a Content-Length is declared above the limit.
  bool over_limit(const httplib::Request& req, const RouteOptions& options) const;
  void too_large(httpserver::Context& c, const RouteOptions& options);
  // Runs the handler on a thread of its own and turns what it did into the engine's response.
  void run(const std::shared_ptr<httpserver::Context>& c, const Handler& handler, httplib::Response& res,
           bool close);
  bool serve_static(httpserver::Context& c);
};

}  // namespace tessarune::httpserver
