// The server program as the launcher runs it: exec to the first GET /v2/health that answers with
// configVersion (goal: median under 100 ms on an existing starter tree; the first start on an empty
// root, which writes the starter tree, is reported beside it), and the resident memory one second
// after it is ready with no connection open (goal: under 20 MB), with the mappings that make it up.
//
// Each run has a private HOME, a port of its own on 127.0.0.1, every proxy variable at a closed
// loopback port (the starter tree warms a remote MCP server at start) and no session bus.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/fs.h"
#include "process/process.h"

namespace tessarune {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kProgram = TESSARUNE_BINARY_DIR "/src/cmd/tessarune/tessarune";

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    std::abort();
  ::close(fd);
  return ntohs(a.sin_port);
}

// One GET /v2/health on a connection of its own; true when it answered 200 with configVersion.
bool healthy(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET /v2/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      std::string got;
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
      ok = got.starts_with("HTTP/1.1 200") && got.find("\"configVersion\"") != std::string::npos;
    }
  }
  ::close(fd);
  return ok;
}

// A private HOME and the environment of the program's runs under it.
class Home {
 public:
  Home() {
    char tmpl[] = "/tmp/tessarune-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir_ = tmpl;
    env_ = process::environ_map();
    for (auto it = env_.begin(); it != env_.end();) {
      const std::string& k = it->first;
      const bool drop = k.starts_with("TESSARUNE_") || k.starts_with("LLM_") || k.starts_with("MCP_") ||
                        k.ends_with("_proxy") || k.ends_with("_PROXY") || k == "DBUS_SESSION_BUS_ADDRESS" ||
                        k == "LISTEN_ADDR" || k == "DATA_DIR" || k == "AGENTKIT_SKILLS_DIR";
      it = drop ? env_.erase(it) : std::next(it);
    }
    const std::string closed = "http://127.0.0.1:" + std::to_string(freePort());
    for (const char* p : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) env_[p] = closed;
    env_["HOME"] = dir_;
  }
  ~Home() { (void)fs::remove_all(dir_); }

  // Starts the program on a fresh port; the port in port.
  std::unique_ptr<process::Child> start(int& port) {
    port = freePort();
    env_["TESSARUNE_LISTEN_ADDR"] = "127.0.0.1:" + std::to_string(port);
    auto child = process::Child::start({.argv = {kProgram},
                                        .env = env_,
                                        .in = process::Stdio::null,
                                        .out = process::Stdio::null,
                                        .err = process::Stdio::null});
    if (!child) std::abort();
    return std::move(*child);
  }

 private:
  std::string dir_;
  std::map<std::string, std::string> env_;
};

// Polls until healthy; the time from just before the exec.
double startToHealthy(Home& home, std::unique_ptr<process::Child>& child, int& port) {
  const auto t0 = Clock::now();
  child = home.start(port);
  while (!healthy(port)) {
    if (child->try_wait()) std::abort();
    std::this_thread::sleep_for(200us);
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void stop(process::Child& child) {
  child.signal_group(SIGTERM);
  auto [ctx, cancel] = with_timeout(Context(), 15s);
  auto status = child.wait(ctx);
  if (!status || !status->exited() || status->code != 0) std::abort();
}

// A first start writes the starter tree under home; the runs that follow find it.
void writeStarterTree(Home& home) {
  std::unique_ptr<process::Child> child;
  int port = 0;
  startToHealthy(home, child, port);
  stop(*child);
}

void reportSpread(benchmark::State& state, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  state.counters["median_ms"] = samples[samples.size() / 2] * 1e3;
  state.counters["p90_ms"] = samples[samples.size() * 9 / 10] * 1e3;
  state.counters["max_ms"] = samples.back() * 1e3;
}

// Exec to the first healthy answer on a starter tree written by an earlier start.
void BM_ColdStartExistingTree(benchmark::State& state) {
  Home home;
  writeStarterTree(home);
  std::unique_ptr<process::Child> child;
  int port = 0;
  std::vector<double> samples;
  for (auto _ : state) {
    const double s = startToHealthy(home, child, port);
    state.SetIterationTime(s);
    samples.push_back(s);
    state.PauseTiming();
    stop(*child);
    state.ResumeTiming();
  }
  reportSpread(state, samples);
}
BENCHMARK(BM_ColdStartExistingTree)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

// Exec to the first healthy answer on a new HOME: the starter tree is written first.
void BM_FirstStartEmptyRoot(benchmark::State& state) {
  std::vector<double> samples;
  for (auto _ : state) {
    state.PauseTiming();
    auto home = std::make_unique<Home>();
    std::unique_ptr<process::Child> child;
    int port = 0;
    state.ResumeTiming();
    const double s = startToHealthy(*home, child, port);
    state.SetIterationTime(s);
    samples.push_back(s);
    state.PauseTiming();
    stop(*child);
    home.reset();
    state.ResumeTiming();
  }
  reportSpread(state, samples);
}
BENCHMARK(BM_FirstStartEmptyRoot)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);

// "Key:   123 kB" of /proc/<pid>/status, in MB.
double statusMB(const std::string& status, const std::string& key) {
  const size_t at = status.find(key + ":");
  return at == std::string::npos ? 0 : std::strtod(status.c_str() + at + key.size() + 1, nullptr) / 1024;
}

// Resident kB per mapping name of /proc/<pid>/smaps ("[anon]" for unnamed ones), largest first.
std::vector<std::pair<double, std::string>> residentByMapping(pid_t pid) {
  std::istringstream smaps(fs::read_file("/proc/" + std::to_string(pid) + "/smaps").value_or(""));
  std::map<std::string, double> kb;
  std::string line, name;
  while (std::getline(smaps, line)) {
    if (line.starts_with("Rss:")) {
      kb[name] += std::strtod(line.c_str() + 4, nullptr);
    } else if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
               line.find('-') < line.find(' ')) {
      std::istringstream fields(line);
      std::string skip;
      for (int i = 0; i < 5; ++i) fields >> skip;
      std::getline(fields >> std::ws, name);
      if (name.empty()) name = "[anon]";
    }
  }
  std::vector<std::pair<double, std::string>> out;
  for (const auto& [n, k] : kb) out.emplace_back(k, n);
  std::sort(out.rbegin(), out.rend());
  return out;
}

// Resident memory one second after the first healthy answer, with no connection open.
void BM_IdleRSS(benchmark::State& state) {
  Home home;
  writeStarterTree(home);
  std::unique_ptr<process::Child> child;
  int port = 0;
  for (auto _ : state) {
    startToHealthy(home, child, port);
    std::this_thread::sleep_for(1s);
    const std::string status =
        fs::read_file("/proc/" + std::to_string(child->pid()) + "/status").value_or("");
    state.counters["rss_mb"] = statusMB(status, "VmRSS");
    state.counters["anon_mb"] = statusMB(status, "RssAnon");
    state.counters["file_mb"] = statusMB(status, "RssFile");
    state.counters["threads"] = statusMB(status, "Threads") * 1024;
    // Shared library pages count whole in RSS; the proportional share and the private pages say
    // how much of it is this process's own.
    const std::string rollup =
        fs::read_file("/proc/" + std::to_string(child->pid()) + "/smaps_rollup").value_or("");
    state.counters["pss_mb"] = statusMB(rollup, "Pss");
    state.counters["private_mb"] = statusMB(rollup, "Private_Clean") + statusMB(rollup, "Private_Dirty");
    std::fprintf(stderr, "idle RSS by mapping (kB):\n");
    const auto parts = residentByMapping(child->pid());
    for (size_t i = 0; i < parts.size() && i < 10; ++i)
      std::fprintf(stderr, "  %8.0f  %s\n", parts[i].first, parts[i].second.c_str());
    stop(*child);
  }
}
BENCHMARK(BM_IdleRSS)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessarune

BENCHMARK_MAIN();
