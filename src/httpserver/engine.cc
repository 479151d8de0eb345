// The engine under the server: cpp-httplib with a thread per connection, binding and stopping.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "base/text.h"
#include "httpserver/impl.h"
#include "httpserver/logger.h"

namespace tessarune::httpserver {

namespace {

constexpr size_t kDefaultBodyLimit = size_t{16} << 20;
// Streams stay open as long as their run; only a client that takes no bytes for this long is cut.
constexpr time_t kWriteTimeoutSeconds = 60;
constexpr time_t kReadTimeoutSeconds = 60;

// A thread per connection: the engine's own pool has a thread per core, which a few open event
// streams fill, leaving every other request waiting. The state outlives the queue, so a thread
// that is finishing never touches freed memory.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(state_->mu);
      ++state_->active;
    }
    std::thread([state = state_, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;
      std::lock_guard lock(state->mu);
      --state->active;
      state->idle.notify_all();
    }).detach();
  }

  void shutdown() override {
    std::unique_lock lock(state_->mu);
    state_->idle.wait(lock, [&] { return state_->active == 0; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable idle;
    size_t active = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Only SO_REUSEADDR: the engine's default also sets SO_REUSEPORT, which lets a second server bind
// a port that is already being served.
void socket_options(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

}  // namespace

Server::Impl::Impl(std::string listen_addr) : addr(std::move(listen_addr)) {
  limits.max_body = kDefaultBodyLimit;
  std::tie(root, stop_requests) = with_cancel(tessarune::Context());
  engine.new_task_queue = [] { return new ThreadPerConnection(); };
  engine.set_socket_options(socket_options);
  engine.set_tcp_nodelay(true);
  engine.set_write_timeout(kWriteTimeoutSeconds, 0);
  engine.set_read_timeout(kReadTimeoutSeconds, 0);
  engine.set_keep_alive_max_count(100);
  // The engine's own answer to an exception would carry its text in a header.
  engine.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr e) {
    log(tessarune::Context(), LogLevel::error,
        fmt::format("httpserver: {} {}: {}", req.method, text::quote(req.target), exception_text(e)));
    res.status = 500;
    res.set_content("internal server error", "text/plain; charset=utf-8");
  });

  engine.set_expect_100_continue_handler(
      [this](const httplib::Request& req, httplib::Response& res) { return expect_continue(req, res); });

  const auto plain = [this](const httplib::Request& req, httplib::Response& res) {
    serve(req, res, nullptr);
  };
  const auto reading = [this](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) { serve(req, res, &reader); };
  // Every path; std::regex's "." would stop at a decoded line feed.
  const std::string any = "[\\s\\S]*";
  engine.Get(any, plain);
  engine.Options(any, plain);
  engine.Post(any, reading);
  engine.Put(any, reading);
  engine.Patch(any, reading);
  engine.Delete(any, reading);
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

void Server::set_static_dir(std::string dir, std::string index) {
  impl_->static_dir = std::move(dir);
  impl_->static_index = std::move(index);
}

void Server::set_body_limit(size_t max_body, Handler too_large) {
  impl_->limits = RouteOptions{max_body, std::move(too_large)};
}

Result<void> Server::listen() {
  fs::ignore_sigpipe();
  const auto hp = split_host_port(impl_->addr);
  if (!hp) return failf("httpserver: listen address {} has no port", text::quote(impl_->addr));
  int port = 0;
  if (!hp->port.empty()) {
    const auto n = text::parse_decimal(hp->port);
    if (!n || *n < 0 || *n > 65535)
      return failf("httpserver: listen address {} has a bad port", text::quote(impl_->addr));
    port = static_cast<int>(*n);
  }
  const std::string host = hp->host.empty() ? "0.0.0.0" : hp->host;
  errno = 0;
  const int bound = port == 0                                ? impl_->engine.bind_to_any_port(host)
                    : impl_->engine.bind_to_port(host, port) ? port
                                                             : -1;
  if (bound <= 0) {
    const int code = errno;
    return failf("httpserver: listen on {}: {}", impl_->addr,
                 code != 0 ? std::strerror(code) : "cannot bind");
  }
  // The engine listens with a backlog of 5, which a burst of connections overflows: the ones
  // dropped wait a second or more to try again. Listening again only sets a longer backlog.
  ::listen(impl_->engine.listening_socket(), SOMAXCONN);
  impl_->port = bound;
  if (!impl_->engine.listen_after_bind()) return failf("httpserver: serving {} failed", impl_->addr);
  return ok();
}

bool Server::running() const {
  return impl_->engine.is_running();
}

int Server::port() const {
  return impl_->port;
}

void Server::stop() {
  impl_->stop_requests();
  impl_->engine.stop();
}

const std::string& Server::listen_addr() const {
  return impl_->addr;
}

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
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = s.substr(0, colon);
  if (host.find_first_of("[]:") != std::string_view::npos) return std::nullopt;
  const std::string_view port = s.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(host), std::string(port)};
}

}  // namespace tessarune::httpserver
