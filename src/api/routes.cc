// The route table under /v2: each route's method, path, handler and body, in registration order.
#include "api/server.h"

namespace tessarune::api {

namespace {

struct Route {
  std::string_view method;
  std::string_view path;
  void (Server::*handler)(httpserver::Context&);
  Server::Body body = Server::Body::json;
};

}  // namespace

void Server::registerV2Routes() {
  static const Route routes[] = {
      {"GET", "/v2/health", &Server::v2Health},
  };
  for (const Route& r : routes) {
    h_->handle(
        std::string(r.method), std::string(r.path),
        [this, handler = r.handler](httpserver::Context& c) { (this->*handler)(c); },
        r.body == Body::json ? httpserver::RouteOptions{} : bodyLimits(r.body));
  }
}

}  // namespace tessarune::api
