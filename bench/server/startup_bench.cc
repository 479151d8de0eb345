// The server program as the launcher runs it: exec to the first GET /v2/health that answers with
// configVersion (goal: median under 100 ms on an existing starter tree; the first start on an empty
// root, which writes the starter tree, is reported beside it), and the resident memory one second
// after it is ready with no connection open (goal: under 20 MB), with the mappings that make it up.
//
// Each run has a private HOME, a port of its own on 127.0.0.1, every proxy variable at a closed
// loopback port (the starter tree warms a remote MCP server at start) and no session bus.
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
#include "support/program.h"

namespace tessarune {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using bench::healthy;
using bench::Home;
using bench::stop;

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
