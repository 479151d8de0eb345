// The resident memory the server holds with use, each figure in a process of its own: 1,000 sessions
// with one turn each, listed and read as the front end does, then left idle (goal: within 10 MB of a
// fresh start); and 1,000 turns in one session (goal: growth at most three times the transcript's
// bytes). Run one benchmark per process (--benchmark_filter) for a clean start.
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "../run/bench_agent.h"
#include "base/path.h"
#include "run/runtime.h"
#include "storage/filestore/filestore.h"
#include "storage/memarbit/memarbit.h"
#include "support/temp_dir.h"

namespace tessarune::run {
namespace {

using bench::OneAgent;
using bench::rssMiB;

// An answer of a chat's usual length.
const std::string kAnswer =
    "Here is what I found. " + std::string(240, 'a') + " That is all the files say about it.";

struct Server {
  Server() {
    files = filestore::NewFileManager(scratch / "sessions").value();
    rt = New(Config{.AgentBuilder = std::make_shared<OneAgent>(kAnswer),
                    .SessionManager = files,
                    .LeaseArbiter = memarbit::New()});
  }
  ~Server() { rt->Shutdown(Context()); }

  bool turn(const std::string& id) {
    auto t = rt->Submit(Context(), id, "", "What do the files say about the deployment?", {});
    if (!t) return false;
    Channel<contract::RunEvent> events = (*t)->Subscribe()->Events();
    while (events.recv()) {
    }
    (*t)->WaitReleased();
    return true;
  }
  // What the front end reads: the listing (every session opened), then each conversation.
  void browse() {
    const std::vector<storage::Meta> metas = files->List(Context()).value();
    for (const storage::Meta& m : metas) {
      if (auto s = files->Get(Context(), m.ID)) (void)(*s)->Messages(false);
    }
  }

  testing::TempDir scratch{"/dev/shm"};
  std::shared_ptr<filestore::FileManager> files;
  std::shared_ptr<Runtime> rt;
};

// Once the runtime let go of every idle session (it does so on its own time), and the figure
// stopped moving.
double idleRSS(Server& server) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (!server.rt->Status().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  double last = rssMiB();
  for (int stable = 0; stable < 5; std::this_thread::sleep_for(std::chrono::milliseconds(500))) {
    const double now = rssMiB();
    stable = now >= last - 0.05 ? stable + 1 : 0;
    last = now;
  }
  return last;
}

void BM_ThousandSessionsThenIdle(benchmark::State& state) {
  for (auto _ : state) {
    Server server;
    server.browse();
    const double fresh = rssMiB();
    for (int i = 0; i < 1000; ++i) {
      const std::string id = server.files->Create(Context(), "main").value()->ID();
      if (!server.turn(id)) return state.SkipWithError("a turn failed");
    }
    server.browse();
    const double idle = idleRSS(server);
    state.counters["fresh_rss_mib"] = fresh;
    state.counters["idle_rss_mib"] = idle;
    state.counters["growth_mib"] = idle - fresh;
  }
}
BENCHMARK(BM_ThousandSessionsThenIdle)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ThousandTurnsInOneSession(benchmark::State& state) {
  for (auto _ : state) {
    Server server;
    const std::string id = server.files->Create(Context(), "main").value()->ID();
    if (!server.turn(id)) return state.SkipWithError("a turn failed");
    // The starting figure is taken as the final one is, idle after the same reads, so the code a
    // turn, a browse and the idle release first page in is not counted as growth with use.
    server.browse();
    const double before = idleRSS(server);
    for (int i = 1; i < 1000; ++i) {
      if (!server.turn(id)) return state.SkipWithError("a turn failed");
    }
    server.browse();
    const double after = idleRSS(server);
    struct stat st {};
    ::stat(path::join(server.scratch / "sessions", id, "session.jsonl").c_str(), &st);
    const double transcript = static_cast<double>(st.st_size) / (1024.0 * 1024.0);
    state.counters["transcript_mib"] = transcript;
    state.counters["growth_mib"] = after - before;
    state.counters["growth_per_transcript_byte"] = (after - before) / transcript;
  }
}
BENCHMARK(BM_ThousandTurnsInOneSession)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tessarune::run

BENCHMARK_MAIN();
