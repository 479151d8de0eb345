// The server's registrations and the way of one request through them. Internal to the package.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "httpserver/engine.h"
#include "httpserver/exchange.h"
#include "httpserver/router.h"
#include "httpserver/server.h"

namespace tessarune::httpserver {

// The text of an exception for the server's log: its what() for a std::exception.
std::string exception_text(std::exception_ptr e);

struct Server::Impl final : detail::Dispatch {
  explicit Impl(std::string addr);

  // The way of one request up to its body (see server.h).
  detail::Admission admit(detail::RequestHead head,
                          const std::function<void(detail::StreamState&)>& attach) override;
  void run(httpserver::Context& c, const Handler& handler) override;
  void too_large(httpserver::Context& c, const RouteOptions& options) override;

  std::string addr;
  std::vector<Handler> middleware;
  detail::Router router;
  Handler fallback;
  RouteOptions limits;
  tessarune::Context root;  // every request's context derives from it; stop ends it
  CancelFunc stop_requests;
  std::atomic<int> port{0};
  std::unique_ptr<detail::Engine> engine;

 private:
  // The options with the server's limit and too-large answer where the route sets none.
  RouteOptions effective(const RouteOptions& options) const;
  // The admission of a request to a handler: its body refused, or to be read.
  detail::Admission to_handler(detail::Admission a, const detail::RequestHead& head, const Handler& handler,
                               const RouteOptions& options);
};

}  // namespace tessarune::httpserver
