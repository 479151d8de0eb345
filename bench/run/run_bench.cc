// The run runtime's start-up road: from Submit to the first text event a subscriber gets, with a
// model that answers at once and the session store on tmpfs or on disk; then 256 and 1024 sessions
// submitting at once: turns per second, p99 to the first text, and the threads and resident memory
// the process holds once every turn is done and its loop idle.
#include <algorithm>
#include <barrier>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_agent.h"
#include "run/runtime.h"
#include "storage/filestore/filestore.h"
#include "storage/memarbit/memarbit.h"
#include "support/temp_dir.h"

namespace tessarune::run {
namespace {

using bench::OneAgent;
using bench::rssMiB;
using bench::threadCount;
using Clock = std::chrono::steady_clock;

struct Bench {
  explicit Bench(const std::string& parent) : scratch(parent) {
    files = filestore::NewFileManager(scratch / "sessions").value();
    rt = New(Config{.AgentBuilder = std::make_shared<OneAgent>(),
                    .SessionManager = files,
                    .LeaseArbiter = memarbit::New()});
  }
  ~Bench() { rt->Shutdown(Context()); }

  std::string newSession() { return files->Create(Context(), "main").value()->ID(); }

  // Submits, then waits for the first text a subscriber gets; the milliseconds between.
  double firstText(const std::string& id, std::shared_ptr<Turn>& turn) {
    const auto start = Clock::now();
    auto t = rt->Submit(Context(), id, "", "hello", {});
    if (!t) return -1;
    turn = *t;
    Channel<contract::RunEvent> events = turn->Subscribe()->Events();
    while (auto ev = events.recv()) {
      if (ev->Kind == contract::RunEventKind::text_delta) break;
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }

  testing::TempDir scratch;
  std::shared_ptr<filestore::FileManager> files;
  std::shared_ptr<Runtime> rt;
};

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
}

// Threads finish their exit a moment after their turn released: wait until the count settles.
int idleThreads() {
  int last = threadCount();
  for (int stable = 0; stable < 5; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    const int now = threadCount();
    stable = now == last ? stable + 1 : 0;
    last = now;
  }
  return last;
}

void firstTextOn(benchmark::State& state, const std::string& parent) {
  Bench bench(parent);
  std::vector<double> ms;
  for (auto _ : state) {
    const std::string id = bench.newSession();
    std::shared_ptr<Turn> turn;
    const double took = bench.firstText(id, turn);
    if (took < 0) return state.SkipWithError("submit failed");
    ms.push_back(took);
    state.SetIterationTime(took / 1e3);
    turn->WaitReleased();
  }
  state.counters["p50_ms"] = quantile(ms, 0.50);
  state.counters["p99_ms"] = quantile(ms, 0.99);
}

void BM_FirstTextTmpfs(benchmark::State& state) {
  firstTextOn(state, "/dev/shm");
}
BENCHMARK(BM_FirstTextTmpfs)->Iterations(500)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_FirstTextDisk(benchmark::State& state) {
  firstTextOn(state, "/var/tmp");
}
BENCHMARK(BM_FirstTextDisk)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

// N sessions, each on a client thread of its own as HTTP requests would be, submit together.
void BM_SessionsAtOnce(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Bench bench("/dev/shm");
  const int threads_before = threadCount();
  const double rss_before = rssMiB();
  std::vector<double> ms;
  double seconds = 0;
  for (auto _ : state) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) ids.push_back(bench.newSession());
    std::vector<double> took(n);
    std::barrier start(n + 1);
    std::vector<std::thread> clients;
    for (int i = 0; i < n; ++i) {
      clients.emplace_back([&, i] {
        start.arrive_and_wait();
        std::shared_ptr<Turn> turn;
        took[i] = bench.firstText(ids[i], turn);
        if (turn) turn->WaitReleased();
      });
    }
    const auto begin = Clock::now();
    start.arrive_and_wait();
    for (auto& c : clients) c.join();
    const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
    seconds += wall;
    state.SetIterationTime(wall);
    ms.insert(ms.end(), took.begin(), took.end());
  }
  state.counters["turns_per_s"] = static_cast<double>(n) * static_cast<double>(state.iterations()) / seconds;
  state.counters["p99_first_text_ms"] = quantile(ms, 0.99);
  state.counters["threads_before"] = threads_before;
  state.counters["idle_threads"] = idleThreads();
  state.counters["idle_rss_mib"] = rssMiB();
  state.counters["rss_before_mib"] = rss_before;
}
BENCHMARK(BM_SessionsAtOnce)
    ->Arg(256)
    ->Arg(1024)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessarune::run

BENCHMARK_MAIN();
