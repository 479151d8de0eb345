/*
 * Tests the reloader, which holds the current configuration generation and replaces it when files
 * change, and the watcher loop that drives it. The first load happens in NewReloader and already
 * calls the callback once, so a count of 1 means that nothing has been reloaded since and 2 means
 * one reload. The watcher polls the tree, waits until the files have been quiet for the debounce
 * time, and then reloads. Its tests run against the real clock: they wait for an expected change,
 * then wait on to show that no other follows.
 */
#include "spec/reloader.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/log_records.h"
#include "tree.h"

namespace tessarune::spec {
namespace {

using ::tessarune::testing::attr_text;
using ::tessarune::testing::LogRecords;
using testing::agent;
using testing::Tree;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The tests find log records by these exact texts, so they must match what the reloader writes.
constexpr const char* kApplied = "[config] hot reload applied";
constexpr const char* kFailed = "[config] hot reload failed, keeping previous config";

// Waits up to limit for done to hold.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  const auto end = Clock::now() + limit;
  // The condition is tried before the deadline is looked at, so it runs at least once, and once
  // more after the last sleep.
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The fixture tree with the given watch.debounce, a reloader over it that counts its callbacks,
// and its watcher on a thread of its own.
class Watched {
 public:
  // The server file has to be written before NewReloader, whose first load reads the debounce from
  // it. That load also runs the callback, which leaves changes at 1 before start() is called.
  explicit Watched(const char* debounce) : tree(true) {
    tree.put("server/config.yaml", std::string("watch:\n  debounce: ") + debounce + "\n");
    auto r = NewReloader(tree.service(), [this](const ConfigPtr&) { ++changes; },
                         {WithReloaderLogger(logging::Logger(records))});
    EXPECT_TRUE(r.has_value()) << r.error().message();
    reloader = *r;
  }
  // The thread uses the members, so it must be joined before they are destroyed. start() is
  // expected to have run by then, since it sets cancel_.
  ~Watched() { stop(); }

  void start() {
    auto [ctx, cancel] = with_cancel(Context());
    cancel_ = cancel;
    // The context is captured by value, because the thread goes on after start() has returned.
    watcher = std::thread([this, ctx] {
      reloader->Watch(ctx);
      returned = true;
    });
    // The watcher's first reading is its baseline: edits made before it would go unseen.
    std::this_thread::sleep_for(300ms);
  }
  void stop() {
    // Cancelling comes first, or the join would wait for a loop that never ends. The joinable
    // check allows a second call, as when a test stops the watcher and the destructor then does so
    // again.
    cancel_();
    if (watcher.joinable()) watcher.join();
  }

  Tree tree;
  std::shared_ptr<LogRecords> records = std::make_shared<LogRecords>();
  // The watcher's thread writes these two while the test reads them, hence the atomics.
  std::atomic<int> changes{0};
  std::atomic<bool> returned{false};
  std::shared_ptr<Reloader> reloader;
  std::thread watcher;

 private:
  CancelFunc cancel_;
};

// Without a valid first generation there is no reloader at all, and the callback is not called.
// Once one exists, a failed reload is harmless to it.
TEST(Reloader, TheFirstLoadMustSucceed) {
  Tree empty;
  int calls = 0;
  auto r = NewReloader(empty.service(), [&](const ConfigPtr&) { ++calls; });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "agents/main.md does not exist or could not be parsed");
  EXPECT_EQ(calls, 0);

  Tree t(true);
  ConfigPtr seen;
  auto ok = NewReloader(t.service(), [&](const ConfigPtr& c) {
    seen = c;
    ++calls;
  });
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(calls, 1);
  // The callback is given the same object that Current() returns, not an equal copy.
  EXPECT_EQ(seen, (*ok)->Current());

  // A failed reload keeps the current generation, returns it with the error, and skips the callback.
  t.put("agents/main.md", agent("model: acme/chat\nsubagents: [ghost]"));
  // The edited file parses, but names a subagent that does not exist, so it is the check across
  // files that fails.
  const Reloaded again = (*ok)->Reload();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.Err->message(),
            "agent main subagents references unknown \"ghost\" (declared: helper, main)");
  EXPECT_EQ(again.Config, seen);
  EXPECT_EQ((*ok)->Current(), seen);
  EXPECT_EQ(calls, 1);
}

TEST(Watch, AnEditIsPublishedOnceAfterTheFilesSettle) {
  Watched w("100ms");
  const ConfigPtr first = w.reloader->Current();
  w.start();
  w.tree.put("agents/main.md", agent("model: acme/chat\ndescription: edited"));
  ASSERT_TRUE(eventually([&] { return w.changes == 2; }));
  // Six times the debounce leaves room for a second, unwanted reload to show up before the count
  // is checked again.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(w.changes, 2);
  const ConfigPtr now = w.reloader->Current();
  EXPECT_EQ(now->Agents.at("main").Description, "edited");
  // The version depends on the configuration, so an edit must give a new one.
  EXPECT_NE(now->Version, first->Version);

  const auto applied = w.records->with_message(kApplied);
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].level, logging::kInfo);
  EXPECT_EQ(attr_text(applied[0], "version"), now->Version);
  EXPECT_EQ(attr_text(applied[0], "changed"), "agents");
}

TEST(Watch, ChangesInTwoDirectoriesGiveOneReload) {
  Watched w("150ms");
  w.start();
  w.tree.put("tools/http.yaml", "methods: [get, post]\n");
  // The added comment changes the file's bytes but not its settings, and that is enough to count
  // as a change in llm.
  w.tree.put("llm/acme.yaml", w.tree.read("llm/acme.yaml") + "# touched\n");
  ASSERT_TRUE(eventually([&] { return w.changes == 2; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(w.changes, 2);
  const auto applied = w.records->with_message(kApplied);
  ASSERT_EQ(applied.size(), 1u);
  // The directories are listed by name and not by the order of the edits: tools was written first.
  EXPECT_EQ(attr_text(applied[0], "changed"), "llm,tools");
}

// While a file keeps changing faster than the debounce, the watcher keeps settling.
TEST(Watch, AFileRewrittenFasterThanTheDebounceIsNotReloadedUntilItStops) {
  Watched w("400ms");
  w.start();
  const auto end = Clock::now() + 1500ms;
  // The counter makes each draft different, so every write is a real change. One comes about every
  // 20 ms, far below the 400 ms of quiet that the watcher needs.
  for (int i = 0; Clock::now() < end; ++i) {
    w.tree.put("agents/helper.md", agent("model: acme/mini\ndescription: draft " + std::to_string(i)));
    std::this_thread::sleep_for(20ms);
  }
  // Still only the first load, after 1.5 seconds of edits. The one reload follows once the loop
  // has stopped.
  EXPECT_EQ(w.changes, 1);
  ASSERT_TRUE(eventually([&] { return w.changes == 2; }));
  std::this_thread::sleep_for(900ms);
  EXPECT_EQ(w.changes, 2);
  EXPECT_EQ(w.records->with_message(kApplied).size(), 1u);
}

TEST(Watch, ABrokenEditKeepsThePreviousGenerationAndIsLogged) {
  Watched w("100ms");
  const ConfigPtr first = w.reloader->Current();
  w.start();
  w.tree.put("agents/helper.md", "---\nmodel: acme/mini\ncolour: red\n---\n");
  ASSERT_TRUE(eventually([&] { return !w.records->with_message(kFailed).empty(); }));
  // Waits on after the failure, so that a repeated attempt would leave a second record.
  std::this_thread::sleep_for(500ms);

  const auto failed = w.records->with_message(kFailed);
  ASSERT_EQ(failed.size(), 1u);  // not retried while nothing changes
  EXPECT_EQ(failed[0].level, logging::kError);
  EXPECT_TRUE(attr_text(failed[0], "err").starts_with("config: parse agents/helper.md: helper: frontmatter:"))
      << attr_text(failed[0], "err");
  // The comparison is by pointer: the old generation is kept as it was, not loaded again.
  EXPECT_EQ(w.reloader->Current(), first);
  EXPECT_EQ(w.changes, 1);

  // Mending the file is the next change, and it is applied.
  w.tree.put("agents/helper.md", agent("model: acme/mini"));
  ASSERT_TRUE(eventually([&] { return w.changes == 2; }));
  EXPECT_NE(w.reloader->Current(), first);
}

// A server file is left out of what the watcher compares, but a reload reads the whole tree. The
// new address therefore arrives together with the later edit of an agent.
TEST(Watch, ServerFilesDoNotWakeTheWatcherButTheNextReloadReadsThem) {
  Watched w("60ms");
  w.start();
  w.tree.put("server/config.yaml", "watch: {debounce: 60ms}\nlisten_addr: 127.0.0.1:7000\n");
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(w.changes, 1);
  w.tree.put("agents/main.md", w.tree.read("agents/main.md") + "More.\n");
  ASSERT_TRUE(eventually([&] { return w.changes == 2; }));
  EXPECT_EQ(w.reloader->Current()->Server.ListenAddr, "127.0.0.1:7000");
}

TEST(Watch, CancellationStopsItPromptly) {
  // While settling: the poll sees the edit within a second, then waits two seconds for quiet.
  Watched settling("2s");
  settling.start();
  settling.tree.put("agents/main.md", agent("model: acme/chat\ndescription: pending"));
  // By now the poll has seen the edit and the two seconds of quiet are not over, so the
  // cancellation arrives during the settling wait.
  std::this_thread::sleep_for(1300ms);
  const auto asked = Clock::now();
  settling.stop();
  EXPECT_LT(Clock::now() - asked, 1s);
  EXPECT_TRUE(settling.returned);
  // The pending edit is dropped: cancelling does not trigger a last reload, and it leaves nothing
  // in the log.
  EXPECT_EQ(settling.changes, 1);
  EXPECT_TRUE(settling.records->all().empty());

  // While polling.
  Watched polling("2s");
  polling.start();
  std::this_thread::sleep_for(100ms);
  // Nothing was edited here, so the watcher is between two polls when it is cancelled.
  const auto asked2 = Clock::now();
  polling.stop();
  EXPECT_LT(Clock::now() - asked2, 1s);
  EXPECT_TRUE(polling.returned);
}

TEST(Watch, DebounceAndWatchSettings) {
  struct Case {
    const char* server;
    std::chrono::nanoseconds debounce;
    bool enabled;
  };
  // A debounce that is zero, negative, without a unit or absent falls back to 200 ms and does not
  // fail the load. Watching is on unless the file turns it off.
  const Case cases[] = {
      {"watch: {debounce: 0s}\n", 200ms, true},  {"watch: {debounce: -1s}\n", 200ms, true},
      {"watch: {debounce: 5}\n", 200ms, true},   {"watch: {debounce: 1.5s, enabled: false}\n", 1500ms, false},
      {"watch: {enabled: true}\n", 200ms, true},
  };
  for (const Case& c : cases) {
    Tree t(true);
    t.put("server/config.yaml", c.server);
    auto got = t.service()->Load();
    ASSERT_TRUE(got.has_value()) << c.server << got.error().message();
    EXPECT_EQ((*got)->Debounce(), c.debounce) << c.server;
    EXPECT_EQ((*got)->WatchEnabled(), c.enabled) << c.server;
  }
}

// Compares two maps from directory to fingerprint. llm is reported because its value went from 2
// to 9, and mcps because it is new; agents and tools are equal in both and left out.
TEST(Watch, ChangedDirs) {
  const std::map<std::string, std::string> before = {{"agents", "1"}, {"llm", "2"}, {"tools", "3"}};
  const std::map<std::string, std::string> after = {
      {"agents", "1"}, {"llm", "9"}, {"mcps", "4"}, {"tools", "3"}};
  EXPECT_EQ(changedDirs(before, after), (std::vector<std::string>{"llm", "mcps"}));
  EXPECT_TRUE(changedDirs(after, after).empty());
}

}  // namespace
}  // namespace tessarune::spec
