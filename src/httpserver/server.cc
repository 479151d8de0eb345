// The server's registration, binding and stop, over the engine.
#include "httpserver/server.h"

#include <atomic>

#include "base/fs.h"
#include "base/text.h"
#include "httpserver/impl.h"

namespace tessarune::httpserver {

namespace {

constexpr size_t kDefaultBodyLimit = size_t{16} << 20;

}  // namespace

// root is the context that stop() cancels. The engine is made last, so the Impl it is given
// already has its address, limits and root.
Server::Impl::Impl(std::string listen_addr) : addr(std::move(listen_addr)) {
  limits.max_body = kDefaultBodyLimit;
  std::tie(root, stop_requests) = with_cancel(tessarune::Context());
  engine = std::make_unique<detail::Engine>(*this);
}

Server::Server(std::string listen_addr) : impl_(std::make_unique<Impl>(std::move(listen_addr))) {}

Server::~Server() {
  stop();
}

void Server::use(Handler middleware) {
  impl_->middleware.push_back(std::move(middleware));
}

void Server::handle(std::string method, std::string pattern, Handler handler, RouteOptions options) {
  impl_->router.add(std::move(method), std::move(pattern), std::move(handler), std::move(options));
}

void Server::set_fallback(Handler handler) {
  impl_->fallback = std::move(handler);
}

// Replaces both values together, so an empty too_large drops a handler set before.
void Server::set_body_limit(size_t max_body, Handler too_large) {
  impl_->limits = RouteOptions{max_body, std::move(too_large)};
}

Result<void> Server::listen() {
  // A write to a connection that the client has closed then fails with an error instead of ending
  // the process by SIGPIPE.
  fs::ignore_sigpipe();
  const auto hp = split_host_port(impl_->addr);
  if (!hp) return failf("httpserver: listen address {} has no port", text::quote(impl_->addr));
  int port = 0;
  // An empty port, as in "localhost:", counts as 0.
  if (!hp->port.empty()) {
    const auto n = text::parse_decimal(hp->port);
    if (!n || *n < 0 || *n > 65535)
      return failf("httpserver: listen address {} has a bad port", text::quote(impl_->addr));
    port = static_cast<int>(*n);
  }
  auto bound = impl_->engine->bind(hp->host, port);
  if (!bound) return failf("httpserver: listen on {}: {}", impl_->addr, bound.error().message());
  // For port 0 the system picks a free port, so the one bind returns is kept for port().
  impl_->port = *bound;
  return impl_->engine->serve();
}

bool Server::running() const {
  return impl_->engine->running();
}

int Server::port() const {
  return impl_->port;
}

// Cancels root first, so that work waiting on it can give up before the engine is stopped. The
// destructor calls this as well, so both steps must bear being run again after an explicit stop().
void Server::stop() {
  impl_->stop_requests();
  impl_->engine->stop();
}

const std::string& Server::listen_addr() const {
  return impl_->addr;
}

// "[::1]:80" gives "::1" and "80", ":80" an empty host, and "::1:80" none, since a host with
// colons needs brackets. The port comes back as unchecked text; listen() tests its range.
std::optional<HostPort> split_host_port(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    const size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    const std::string_view host = s.substr(1, close - 1);
    const std::string_view port = s.substr(close + 2);
    if (host.find_first_of("[]") != std::string_view::npos ||
        port.find_first_of("[]:") != std::string_view::npos)
      return std::nullopt;
    return HostPort{std::string(host), std::string(port)};
  }
  // Splitting at the last colon leaves none in the port, and an earlier one ends up in the host,
  // where it is refused.
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = s.substr(0, colon);
  if (host.find_first_of("[]:") != std::string_view::npos) return std::nullopt;
  const std::string_view port = s.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(host), std::string(port)};
}

}  // namespace tessarune::httpserver
