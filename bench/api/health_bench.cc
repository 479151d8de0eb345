// The server program under load, as the engine's goals put it: 5,000 idle connections and 1,000
// open session event streams at once while GET /v2/health is asked 100 times a second, each on a
// connection of its own as a polling client makes them. Goals: at most 16 server threads,
// /v2/health p99 under 10 ms, under 16 KB of resident memory per idle connection.
//
// An idle connection is closed after 5 s, so each round opens the 5,000, measures for 3 s and
// closes them; the streams stay open through every round. The program runs as the launcher runs
// it: a private HOME, a port of its own on 127.0.0.1, every proxy variable at a closed loopback
// port, no session bus.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/fs.h"
#include "process/process.h"
#include "support/program.h"

namespace tessarune {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kIdle = 5000;
constexpr int kStreams = 1000;
constexpr auto kHealthEvery = 10ms;
constexpr auto kRoundTime = 3s;  // inside the 5 s an idle connection is kept
constexpr int kRounds = 3;

void sendAll(int fd, const std::string& bytes) {
  if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
    std::abort();
}

// One request on a connection of its own; the whole answer.
std::string ask(int port, const std::string& request) {
  const int fd = bench::connectTo(port);
  sendAll(fd, request);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return got;
}

std::string request(std::string_view method, std::string_view target, int port, std::string_view body = "") {
  return std::string(method) + " " + std::string(target) +
         " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// "Key:   123 kB" of /proc/<pid>/status.
double statusField(pid_t pid, const std::string& key) {
  const std::string status = fs::read_file("/proc/" + std::to_string(pid) + "/status").value_or("");
  const size_t at = status.find(key + ":");
  return at == std::string::npos ? 0 : std::strtod(status.c_str() + at + key.size() + 1, nullptr);
}

// The program on a private HOME, serving.
class Program {
 public:
  Program() : child_(home_.start(port)) {
    while (!bench::healthy(port)) {
      if (child_->try_wait()) std::abort();
      std::this_thread::sleep_for(5ms);
    }
  }
  ~Program() { bench::stop(*child_); }
  pid_t pid() const { return child_->pid(); }

  int port = 0;

 private:
  bench::Home home_;
  std::unique_ptr<process::Child> child_;
};

// Reads every open stream as a browser would, so keep-alives never pile up.
class Drain {
 public:
  explicit Drain(std::vector<int> fds) : fds_(std::move(fds)), thread_([this] { run(); }) {}
  ~Drain() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }

 private:
  void run() {
    std::vector<pollfd> p;
    for (int fd : fds_) p.push_back({fd, POLLIN, 0});
    char buf[4096];
    while (!stop_) {
      if (::poll(p.data(), p.size(), 50) <= 0) continue;
      for (auto& e : p) {
        if (e.revents & POLLIN) (void)::recv(e.fd, buf, sizeof buf, 0);
      }
    }
  }
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::vector<int> openStreams(int port, const std::string& session) {
  std::vector<int> fds;
  const std::string req = "GET /v2/sessions/" + session +
                          "/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  for (int i = 0; i < kStreams; ++i) {
    fds.push_back(bench::connectTo(port));
    sendAll(fds.back(), req);
  }
  // Each answered with its first (keep-alive) event before the measure begins.
  for (int fd : fds) {
    std::string got;
    char buf[4096];
    while (got.find("data:") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) std::abort();
      got.append(buf, static_cast<size_t>(n));
    }
  }
  return fds;
}

// How many of fds the server has not closed.
int stillOpen(const std::vector<int>& fds) {
  int n = 0;
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    n += ::poll(&p, 1, 0) == 0;
  }
  return n;
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
}

void BM_HealthBesideIdleConnectionsAndStreams(benchmark::State& state) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < kIdle + kStreams + 256) return state.SkipWithError("too few descriptors for the clients");

  Program server;
  const std::string created = ask(server.port, request("POST", "/v2/sessions", server.port, "{}"));
  const size_t at = created.find("\"threadId\":\"");
  if (at == std::string::npos) return state.SkipWithError("no session was created");
  const std::string session = created.substr(at + 12, created.find('"', at + 12) - at - 12);
  const double threads_at_start = statusField(server.pid(), "Threads");
  Drain streams(openStreams(server.port, session));

  const std::string health = request("GET", "/v2/health", server.port);
  std::vector<double> ms;
  double max_threads = 0, per_idle_kb = 0;
  int min_open = kIdle;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      std::this_thread::sleep_for(500ms);  // the server settles after the last round's closes
      const double rss_before = statusField(server.pid(), "VmRSS");
      std::vector<int> idle;
      for (int i = 0; i < kIdle; ++i) idle.push_back(bench::connectTo(server.port));
      const auto begin = Clock::now();
      bool measured = false;
      for (auto next = begin; Clock::now() - begin < kRoundTime; next += kHealthEvery) {
        std::this_thread::sleep_until(next);
        const auto t0 = Clock::now();
        const std::string answer = ask(server.port, health);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (answer.compare(0, 12, "HTTP/1.1 200") != 0)
          return state.SkipWithError("health did not answer 200");
        max_threads = std::max(max_threads, statusField(server.pid(), "Threads"));
        if (!measured && Clock::now() - begin > 1s) {
          measured = true;
          per_idle_kb = std::max(per_idle_kb, (statusField(server.pid(), "VmRSS") - rss_before) / kIdle);
        }
      }
      min_open = std::min(min_open, stillOpen(idle));
      for (int fd : idle) ::close(fd);
    }
  }
  state.counters["idle"] = kIdle;
  state.counters["streams"] = kStreams;
  state.counters["idle_open_at_end"] = min_open;
  state.counters["health_n"] = static_cast<double>(ms.size());
  state.counters["p50_ms"] = quantile(ms, 0.50);
  state.counters["p99_ms"] = quantile(ms, 0.99);
  state.counters["max_ms"] = *std::max_element(ms.begin(), ms.end());
  state.counters["threads_start"] = threads_at_start;
  state.counters["threads_max"] = max_threads;
  state.counters["kb_per_idle"] = per_idle_kb;
  state.counters["rss_mb"] = statusField(server.pid(), "VmRSS") / 1024;
}
BENCHMARK(BM_HealthBesideIdleConnectionsAndStreams)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessarune

BENCHMARK_MAIN();
