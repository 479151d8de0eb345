// The engine: Asio's I/O threads, the listening socket, the connection count and the callbacks'
// timers. A connection's own way is in connection.cc.
#include "httpserver/engine.h"

#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "httpserver/connection.h"
#include "httpserver/logger.h"
#include "httpserver/pool.h"
#include "httpserver/stream_state.h"

namespace tessarune::httpserver::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// A failed accept for want of descriptors or memory is tried again after this.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// Connections closed for the limit are reported at most this often.
constexpr auto kRefusalReport = std::chrono::minutes(1);

}  // namespace

struct Engine::Core final : ConnectionSite, Scheduler, std::enable_shared_from_this<Core> {
  explicit Core(Dispatch& d);

  Dispatch& dispatch() override { return dispatch_; }
  HandlerPool& pool() override { return pool_; }
  std::shared_ptr<Scheduler> scheduler() override { return shared_from_this(); }
  bool stopping_now() override;
  void forget(uint64_t id) override;
  void post(std::function<void()> fn) override;
  void after(Duration delay, std::function<void()> fn) override;

  void accept();
  void accepted(const error_code& ec, tcp::socket socket);
  void refused_locked();

  Dispatch& dispatch_;
  asio::io_context io;
  tcp::acceptor acceptor;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  HandlerPool pool_;
  asio::strand<asio::io_context::executor_type> timer_strand{io.get_executor()};
  std::set<asio::steady_timer*> timers;  // of after(), on timer_strand only
  bool timers_cancelled = false;         // on timer_strand only
  size_t max_connections = kMaxConnections;
  std::atomic<bool> running{false};

  std::mutex mu;  // everything below
  std::condition_variable all_closed;
  bool stopping = false;
  uint64_t next_id = 0;
  std::map<uint64_t, std::weak_ptr<Connection>> connections;
  size_t refused = 0;
  std::chrono::steady_clock::time_point last_report{};
};

size_t raise_descriptor_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit raised = rl;
    // An unlimited hard limit cannot be the soft one: the kernel's own ceiling can.
    if (raised.rlim_max == RLIM_INFINITY) {
      rlim_t ceiling = 1 << 20;
      std::ifstream("/proc/sys/fs/nr_open") >> ceiling;
      raised.rlim_max = ceiling;
    }
    raised.rlim_cur = raised.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return static_cast<size_t>(rl.rlim_cur);
}

Engine::Core::Core(Dispatch& d)
    : dispatch_(d), io(kIoThreads), acceptor(io), work(asio::make_work_guard(io)) {
  const size_t fds = raise_descriptor_limit();
  max_connections =
      std::min(kMaxConnections, fds > 2 * kReservedDescriptors ? fds - kReservedDescriptors : fds / 2);
}

void Engine::Core::post(std::function<void()> fn) {
  pool_.post([fn = std::move(fn)] {
    CallbackScope scope;
    fn();
  });
}

void Engine::Core::after(Duration delay, std::function<void()> fn) {
  if (stopping_now()) return;
  // Every timer lives on one strand, so the stop can cancel them without a race.
  asio::post(timer_strand, [self = shared_from_this(), delay, fn = std::move(fn)]() mutable {
    if (self->timers_cancelled) return;
    auto timer = std::make_shared<asio::steady_timer>(self->timer_strand, delay);
    self->timers.insert(timer.get());
    timer->async_wait([self, timer, fn = std::move(fn)](const error_code& ec) mutable {
      self->timers.erase(timer.get());
      if (!ec) self->post(std::move(fn));
    });
  });
}

void Engine::Core::accept() {
  acceptor.async_accept(
      asio::make_strand(io),
      [self = shared_from_this()](const error_code& ec, tcp::socket s) { self->accepted(ec, std::move(s)); });
}

void Engine::Core::accepted(const error_code& ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
  if (ec) {
    // Out of descriptors or memory: the pending connection waits in the backlog a moment.
    const bool starved = ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                         ec == asio::error::no_memory || ec.value() == ENFILE;
    if (!starved) return accept();
    auto pause = std::make_shared<asio::steady_timer>(io, kAcceptPause);
    pause->async_wait([self = shared_from_this(), pause](const error_code&) { self->accept(); });
    return;
  }
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(mu);
    if (stopping) return;
    if (connections.size() >= max_connections) {
      refused_locked();
    } else {
      error_code e;
      const bool v6 = socket.local_endpoint(e).protocol() == tcp::v6();
      const int fd = e ? -1 : socket.release(e);
      if (!e && fd >= 0) {
        const uint64_t id = next_id++;
        conn = Connection::make(shared_from_this(), io, fd, v6, id);
        connections.emplace(id, conn);
      }
    }
  }
  if (conn) conn->start();
  accept();
}

void Engine::Core::refused_locked() {
  ++refused;
  const auto now = std::chrono::steady_clock::now();
  if (last_report != std::chrono::steady_clock::time_point{} && now - last_report < kRefusalReport) return;
  log(tessarune::Context(), LogLevel::warn,
      fmt::format("httpserver: the limit of {} open connections was reached; connections closed at once "
                  "since the last report: {}",
                  max_connections, refused));
  last_report = now;
  refused = 0;
}

void Engine::Core::forget(uint64_t id) {
  std::lock_guard lock(mu);
  connections.erase(id);
  if (connections.empty()) all_closed.notify_all();
}

bool Engine::Core::stopping_now() {
  std::lock_guard lock(mu);
  return stopping;
}

Engine::Engine(Dispatch& dispatch) : core_(std::make_shared<Core>(dispatch)) {}

Engine::~Engine() {
  stop();
}

Result<int> Engine::bind(const std::string& host, int port) {
  Core& c = *core_;
  error_code ec;
  std::vector<tcp::endpoint> endpoints;
  if (host.empty()) {
    endpoints.emplace_back(tcp::v4(), static_cast<uint16_t>(port));
  } else {
    tcp::resolver resolver(c.io);
    const auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
    if (ec) return failf("{}", ec.message());
    for (const auto& e : found) endpoints.push_back(e.endpoint());
  }
  for (const tcp::endpoint& ep : endpoints) {
    c.acceptor.close(ec);
    c.acceptor.open(ep.protocol(), ec);
    if (ec) continue;
    // Not SO_REUSEPORT: a second server must not bind a port that is being served.
    c.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    c.acceptor.bind(ep, ec);
    if (!ec) c.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return static_cast<int>(c.acceptor.local_endpoint().port());
  }
  c.acceptor.close();
  return failf("{}", ec ? ec.message() : "no address to bind");
}

Result<void> Engine::serve() {
  Core& c = *core_;
  {
    std::lock_guard lock(c.mu);
    if (c.stopping) return ok();
    c.running = true;
  }
  c.accept();
  std::vector<std::thread> others;
  for (int i = 1; i < kIoThreads; ++i) others.emplace_back([&c] { c.io.run(); });
  c.io.run();
  for (auto& t : others) t.join();
  // What is left are the closing steps of connections and cancelled timers.
  c.io.restart();
  c.io.poll();
  c.running = false;
  return ok();
}

bool Engine::running() const {
  return core_->running;
}

void Engine::stop() {
  Core& c = *core_;
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(c.mu);
    if (c.stopping) return;
    c.stopping = true;
    for (const auto& [id, weak] : c.connections) {
      if (auto conn = weak.lock()) open.push_back(std::move(conn));
    }
  }
  asio::post(c.io, [&c] {
    error_code ec;
    c.acceptor.close(ec);
  });
  for (auto& conn : open) conn->stop();
  open.clear();
  // Handlers return once their requests' contexts and streams ended; the callbacks they leave
  // run before the pool ends.
  c.pool_.shutdown();
  {
    std::unique_lock lock(c.mu);
    if (c.running) c.all_closed.wait(lock, [&] { return c.connections.empty(); });
  }
  // Run by the I/O threads, or by serve's last poll after the stop below.
  asio::post(c.timer_strand, [&c] {
    c.timers_cancelled = true;
    for (asio::steady_timer* t : c.timers) t->cancel();
  });
  c.work.reset();
  c.io.stop();
}

}  // namespace tessarune::httpserver::detail
