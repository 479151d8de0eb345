// GET /v2/health timed while 64 event streams stay open and send keep-alives, each request on a
// connection of its own as a polling client makes them. The goal: p99 under 10 ms.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "api/server.h"
#include "transport/sse.h"

namespace tessarune::api {
namespace {

constexpr int kStreams = 64;
// Far shorter than a run stream's 15 s, so the streams keep the server busy while it is timed.
constexpr auto kKeepalive = std::chrono::milliseconds(20);

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) std::abort();
  return fd;
}

void send_all(int fd, const std::string& bytes) {
  if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
    std::abort();
}

// Reads until the peer closes; the answer's bytes.
std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// The server with its streams open, made once for every run of the benchmark.
class Bench {
 public:
  Bench() : engine_(std::make_shared<httpserver::Server>("127.0.0.1:0")) {
    api_ = Server::New(nullptr, nullptr, engine_, logging::Logger());
    api_->SetGuard(Guard(true));
    engine_->handle("GET", "/bench/stream", [this](httpserver::Context& c) {
      auto st = transport::SSEStream::New(c);
      st->Ping();
      st->Keepalive(release_, kKeepalive);
    });
    serving_ = std::thread([this] { (void)api_->Spin(); });
    while (!api_->Running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    port_ = engine_->port();
    for (int i = 0; i < kStreams; ++i) {
      streams_.push_back(connect_to(port_));
      send_all(streams_.back(), "GET /bench/stream HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    }
    // Every stream answered before timing starts; then they are read on as a browser would.
    for (int fd : streams_) {
      std::string got;
      char buf[4096];
      while (got.find("data:") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) std::abort();
        got.append(buf, static_cast<size_t>(n));
      }
    }
    drain_ = std::thread([this] { drain(); });
  }

  ~Bench() {
    release_.close();
    stop_ = true;
    drain_.join();
    for (int fd : streams_) ::close(fd);
    engine_->stop();
    serving_.join();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  void drain() {
    std::vector<pollfd> fds;
    for (int fd : streams_) fds.push_back({fd, POLLIN, 0});
    char buf[4096];
    while (!stop_) {
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (auto& p : fds) {
        if (p.revents & POLLIN) (void)::recv(p.fd, buf, sizeof(buf), 0);
      }
    }
  }

  std::shared_ptr<httpserver::Server> engine_;
  std::unique_ptr<Server> api_;
  Signal release_;
  std::thread serving_, drain_;
  std::atomic<bool> stop_{false};
  int port_ = 0;
  std::vector<int> streams_;
};

void BM_HealthBesideOpenStreams(benchmark::State& state) {
  static Bench bench;
  const std::string request =
      "GET /v2/health HTTP/1.1\r\nHost: " + bench.host() + "\r\nConnection: close\r\n\r\n";
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = connect_to(bench.port());
    send_all(fd, request);
    const std::string answer = read_to_end(fd);
    ::close(fd);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (answer.compare(0, 12, "HTTP/1.1 200") != 0) state.SkipWithError("health did not answer 200");
  }
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  state.counters["streams"] = kStreams;
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = ms.back();
}
BENCHMARK(BM_HealthBesideOpenStreams)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tessarune::api

BENCHMARK_MAIN();
