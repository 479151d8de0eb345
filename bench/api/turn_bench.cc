// Turns over HTTP against the server program: N sessions (1, 8, 32, 128) each posting turns to
// POST /v2/run in a loop for a fixed time, with the session store on the real disk and on tmpfs,
// and a model in this process that answers every request at once with a short stream. Per run:
// the time from the request to the first text event (p50, p99), turns per second, errors, and the
// server's threads and resident memory at their highest. A second pair of runs starts the server
// under strace, which counts its fsync and fdatasync calls; the count per turn is printed.
//
// The server gets a private HOME and configuration tree (one provider at the fake model, one agent,
// no MCP server), its proxies at a closed loopback port and no session bus: nothing leaves the
// machine. TESSARUNE_BENCH_TURN_SECONDS sets the time of each run (default 2);
// TESSARUNE_BENCH_PROGRAM names another build of the program to measure (an older one, say).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/fs.h"
#include "base/workers.h"
#include "process/process.h"
#include "support/program.h"

namespace tessarune {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kProgram = TESSARUNE_BINARY_DIR "/src/cmd/tessarune/tessarune";
const std::string kSyncCalls = "trace=fsync,fdatasync";
constexpr int kTurnsPerSession = 20;

std::string program() {
  const char* other = std::getenv("TESSARUNE_BENCH_PROGRAM");
  return other != nullptr && *other != '\0' ? other : kProgram;
}

std::chrono::milliseconds runTime() {
  const char* s = std::getenv("TESSARUNE_BENCH_TURN_SECONDS");
  const double secs = s != nullptr ? std::atof(s) : 0;
  return std::chrono::milliseconds(static_cast<int64_t>((secs > 0 ? secs : 2) * 1000));
}

int listenOn(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1024) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    std::abort();
  port = ntohs(a.sin_port);
  return fd;
}

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// An OpenAI-compatible chat endpoint that answers every request at once with the same stream:
// one text piece, the stop, the usage, [DONE]. A pooled thread per connection, kept alive.
class InstantModel {
 public:
  InstantModel() : listener_(listenOn(port_)) {
    accepter_ = std::thread([this] { acceptLoop(); });
  }
  ~InstantModel() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    accepter_.join();
    ::close(listener_);
    std::unique_lock lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    gone_.wait(lock, [&] { return open_.empty(); });
  }
  int port() const { return port_; }

 private:
  void acceptLoop() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard lock(mu_);
        open_.insert(fd);
      }
      workers::Thread([this, fd] {
        serve(fd);
        std::lock_guard lock(mu_);
        open_.erase(fd);
        ::close(fd);
        gone_.notify_all();
      }).detach();
    }
  }

  static std::string answer() {
    static const std::string body = [] {
      const std::string head = R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"chat",)";
      std::string b;
      b += "data: " + head + R"("choices":[{"index":0,"delta":{"role":"assistant","content":"ok"}}]})" +
           "\n\n";
      b += "data: " + head + R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})" + "\n\n";
      b += "data: " + head +
           R"("choices":[],"usage":{"prompt_tokens":5,"completion_tokens":1,"total_tokens":6}})" + "\n\n";
      b += "data: [DONE]\n\n";
      return b;
    }();
    return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  void serve(int fd) {
    std::string in;
    char buf[16384];
    while (true) {
      size_t head_end;
      while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
      }
      size_t length = 0;
      std::string head = in.substr(0, head_end);
      std::transform(head.begin(), head.end(), head.begin(), ::tolower);
      if (const size_t at = head.find("content-length:"); at != std::string::npos)
        length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
      while (in.size() < head_end + 4 + length) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
      }
      in.erase(0, head_end + 4 + length);
      if (!sendAll(fd, answer())) return;
    }
  }

  int port_ = 0;
  int listener_;
  std::atomic<bool> stopping_{false};
  std::thread accepter_;
  std::mutex mu_;
  std::condition_variable gone_;
  std::set<int> open_;  // connections being served
};

struct Exchange {
  bool ok = false;  // connected and read to the end
  std::string answer;
};

// One HTTP exchange on a connection of its own. With first_text, the time from just before the
// request to the first TEXT_MESSAGE_CONTENT event lands there (negative when none came).
Exchange exchange(int port, const std::string& method, const std::string& target, const std::string& body,
                  double* first_text = nullptr) {
  Exchange ex;
  const auto start = Clock::now();
  const int fd = connectTo(port);
  if (fd < 0) return ex;
  const std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                          "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
  if (first_text != nullptr) *first_text = -1;
  if (sendAll(fd, req)) {
    char buf[16384];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      const size_t from = ex.answer.size() > 32 ? ex.answer.size() - 32 : 0;
      ex.answer.append(buf, static_cast<size_t>(n));
      if (first_text != nullptr && *first_text < 0 &&
          ex.answer.find("TEXT_MESSAGE_CONTENT", from) != std::string::npos)
        *first_text = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    ex.ok = true;
  }
  ::close(fd);
  return ex;
}

// "Key:   123 kB" of a /proc status text, as the number.
double statusField(const std::string& status, const std::string& key) {
  const size_t at = status.find(key + ":");
  return at == std::string::npos ? 0 : std::strtod(status.c_str() + at + key.size() + 1, nullptr);
}

// The server on a data folder under parent, with a tree that talks to model.
class Server {
 public:
  Server(const std::string& parent, int model_port, bool counting) {
    std::string tmpl = parent + "/tessarune-turns-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    write("cfg/llm/acme.yaml",
          "type: openai_compat\nbase_url: http://127.0.0.1:" + std::to_string(model_port) +
              "/v1\nmodels:\n  - id: chat\n    context_window: 64000\n");
    write("cfg/agents/main.md", "---\nmodel: acme/chat\n---\nYou are main.\n");
    write("home/.keep", "");
    std::map<std::string, std::string> env = process::environ_map();
    for (auto it = env.begin(); it != env.end();) {
      const std::string& k = it->first;
      const bool drop = k.starts_with("TESSARUNE_") || k.starts_with("LLM_") || k.starts_with("MCP_") ||
                        k.ends_with("_proxy") || k.ends_with("_PROXY") || k == "DBUS_SESSION_BUS_ADDRESS" ||
                        k == "LISTEN_ADDR" || k == "DATA_DIR" || k == "AGENTKIT_SKILLS_DIR";
      it = drop ? env.erase(it) : std::next(it);
    }
    const std::string closed = "http://127.0.0.1:" + std::to_string(bench::freePort());
    for (const char* p : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) env[p] = closed;
    env["NO_PROXY"] = env["no_proxy"] = "127.0.0.1,localhost";
    env["HOME"] = dir_ + "/home";
    env["LLM_ACME_API_KEY"] = "bench";
    env["TESSARUNE_DATA_DIR"] = dir_ + "/data";
    env["TESSARUNE_LOG_FILE"] = dir_ + "/data/server.log";
    port_ = bench::freePort();
    env["TESSARUNE_LISTEN_ADDR"] = "127.0.0.1:" + std::to_string(port_);
    std::vector<std::string> argv;
    if (counting) {
      // -c: a count per system call, written when the program ends.
      argv = {"strace", "-f", "-qq", "-c", "-o", dir_ + "/strace.txt", "--seccomp-bpf", "-e", kSyncCalls};
    }
    argv.insert(argv.end(), {program(), "--config-root", dir_ + "/cfg"});
    auto child = process::Child::start({.argv = argv,
                                        .env = env,
                                        .dir = dir_ + "/home",
                                        .in = process::Stdio::null,
                                        .out = process::Stdio::null,
                                        .err = process::Stdio::null,
                                        .parent_death_signal = SIGKILL});
    if (!child) std::abort();
    child_ = std::move(*child);
    while (!bench::healthy(port_)) {
      if (child_->try_wait()) std::abort();
      std::this_thread::sleep_for(2ms);
    }
  }
  ~Server() {
    stop();
    (void)fs::remove_all(dir_);
  }

  int port() const { return port_; }

  // Threads and resident MiB of the process started (strace itself when it counts).
  std::pair<double, double> threadsAndRSS() const {
    const std::string status =
        fs::read_file("/proc/" + std::to_string(child_->pid()) + "/status").value_or("");
    return {statusField(status, "Threads"), statusField(status, "VmRSS") / 1024};
  }

  // Stops the server; under strace, the number of fsync and fdatasync calls it made.
  int64_t stop() {
    if (!child_) return 0;
    child_->signal_group(SIGTERM);
    auto [ctx, cancel] = with_timeout(Context(), 30s);
    (void)child_->wait(ctx);
    child_.reset();
    int64_t calls = 0;
    std::ifstream in(dir_ + "/strace.txt");
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string w; fields >> w;) f.push_back(w);
      if (f.size() >= 5 && (f.back() == "fsync" || f.back() == "fdatasync"))
        calls += std::atoll(f[3].c_str());
    }
    return calls;
  }

 private:
  void write(const std::string& rel, const std::string& content) {
    const std::string path = dir_ + "/" + rel;
    (void)fs::make_dirs(path.substr(0, path.rfind('/')));
    std::ofstream(path) << content;
  }

  std::string dir_;
  int port_ = 0;
  std::unique_ptr<process::Child> child_;
};

std::string sessionOf(int port) {
  const Exchange ex = exchange(port, "POST", "/v2/sessions", "{}");
  const size_t at = ex.answer.find("\"threadId\":\"");
  if (!ex.answer.starts_with("HTTP/1.1 201") || at == std::string::npos) return "";
  return ex.answer.substr(at + 12, 36);
}

struct Figures {
  std::vector<double> first_text_ms;
  int64_t errors = 0;
  double seconds = 0;
  double max_threads = 0;
  double max_rss_mib = 0;
};

// n sessions at once, each on a thread of its own posting one turn after the other until the time
// is up. Every kTurnsPerSession turns a client moves on to a new session, so the history that each
// turn sends the model stays that of a short conversation however long the run.
Figures runTurns(Server& server, int n, std::chrono::milliseconds time) {
  Figures out;
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    ids.push_back(sessionOf(server.port()));
    if (ids.back().empty()) {
      out.errors = 1;
      return out;
    }
  }
  std::mutex mu;
  std::atomic<bool> done{false};
  const auto begin = Clock::now();
  const auto until = begin + time;
  std::vector<std::thread> clients;
  for (int i = 0; i < n; ++i) {
    clients.emplace_back([&, id = ids[i]]() mutable {
      std::vector<double> mine;
      int64_t errors = 0;
      for (int turns = 0; Clock::now() < until; ++turns) {
        if (turns == kTurnsPerSession) {
          turns = 0;
          id = sessionOf(server.port());
          if (id.empty()) {
            ++errors;
            break;
          }
        }
        double ms = -1;
        const Exchange ex =
            exchange(server.port(), "POST", "/v2/run", R"({"threadId":")" + id + R"(","query":"hi"})", &ms);
        const bool good = ex.ok && ex.answer.starts_with("HTTP/1.1 200") && ms >= 0 &&
                          ex.answer.find("RUN_ERROR") == std::string::npos &&
                          ex.answer.find("RUN_FINISHED") != std::string::npos;
        if (good) {
          mine.push_back(ms);
        } else {
          ++errors;
        }
      }
      std::lock_guard lock(mu);
      out.first_text_ms.insert(out.first_text_ms.end(), mine.begin(), mine.end());
      out.errors += errors;
    });
  }
  std::thread sampler([&] {
    while (!done) {
      const auto [threads, rss] = server.threadsAndRSS();
      out.max_threads = std::max(out.max_threads, threads);
      out.max_rss_mib = std::max(out.max_rss_mib, rss);
      std::this_thread::sleep_for(50ms);
    }
  });
  for (auto& c : clients) c.join();
  out.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  done = true;
  sampler.join();
  return out;
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

const char* parentOf(int64_t fs) {
  return fs == 0 ? "/var/tmp" : "/dev/shm";
}

// Arguments: the file system (0 disk, 1 tmpfs), the number of sessions.
void BM_TurnsOverHTTP(benchmark::State& state) {
  static InstantModel model;
  const int n = static_cast<int>(state.range(1));
  for (auto _ : state) {
    Server server(parentOf(state.range(0)), model.port(), false);
    const Figures f = runTurns(server, n, runTime());
    state.SetIterationTime(f.seconds);
    const double turns = static_cast<double>(f.first_text_ms.size());
    state.counters["p50_ms"] = quantile(f.first_text_ms, 0.50);
    state.counters["p99_ms"] = quantile(f.first_text_ms, 0.99);
    state.counters["turns_per_s"] = turns / f.seconds;
    state.counters["turns"] = turns;
    state.counters["errors"] = static_cast<double>(f.errors);
    state.counters["threads"] = f.max_threads;
    state.counters["rss_mib"] = f.max_rss_mib;
    if (f.errors > 0) state.SkipWithError("turns failed");
  }
}
BENCHMARK(BM_TurnsOverHTTP)
    ->ArgNames({"tmpfs", "sessions"})
    ->Args({0, 1})
    ->Args({0, 8})
    ->Args({0, 32})
    ->Args({0, 128})
    ->Args({1, 1})
    ->Args({1, 8})
    ->Args({1, 32})
    ->Args({1, 128})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// The same turns with the server under strace, which counts its fsync and fdatasync calls; the
// latencies of these runs are not reported (strace stops the server at every such call).
void BM_FsyncsPerTurn(benchmark::State& state) {
  static InstantModel model;
  const int n = static_cast<int>(state.range(1));
  for (auto _ : state) {
    Server server(parentOf(state.range(0)), model.port(), true);
    const Figures f = runTurns(server, n, runTime());
    const int64_t calls = server.stop();
    state.SetIterationTime(f.seconds);
    const double turns = static_cast<double>(f.first_text_ms.size());
    state.counters["turns"] = turns;
    state.counters["syncs_per_turn"] = turns > 0 ? static_cast<double>(calls) / turns : 0;
    state.counters["errors"] = static_cast<double>(f.errors);
    if (f.errors > 0) state.SkipWithError("turns failed");
  }
}
BENCHMARK(BM_FsyncsPerTurn)
    ->ArgNames({"tmpfs", "sessions"})
    ->ArgsProduct({{0}, {1, 32}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tessarune
