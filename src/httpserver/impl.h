// The server's state and the steps of one request. Internal to the package.
#pragma once

#include <httplib.h>

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <thread>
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

  // A handler's own thread: joined when the response is over.
  using Worker = std::shared_ptr<std::thread>;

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
  // Answers a body that cannot be read (a malformed length) or is declared above the limit.
  bool refuse_body(httpserver::Context& c, const httplib::Request& req, const RouteOptions& options);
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
  // As run, while this thread feeds the multipart body to the handler's form stream.
  void stream_form(const std::shared_ptr<httpserver::Context>& c, const Handler& handler,
                   const httplib::ContentReader& reader, const RouteOptions& options, httplib::Response& res);
  Worker start(const std::shared_ptr<httpserver::Context>& c, const Handler& handler);
  // Waits for the handler (or its stream) and answers; too_large_for: the body passed that
  // route's limit, so its too-large answer replaces the handler's.
  void finish(const std::shared_ptr<httpserver::Context>& c, Worker worker, httplib::Response& res,
              bool close, const RouteOptions* too_large_for);
  bool serve_static(httpserver::Context& c);
};

}  // namespace tessarune::httpserver
