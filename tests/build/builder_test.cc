// The builder over real configuration trees on disk: which agent a Build hands out, the pool and
// its pins, the reload of marked files, Close, and the agent contexts.
#include "build/builder.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "build/assemble.h"
#include "builder_tree.h"
#include "support/fake_mcp.h"

namespace tessarune::build {
namespace {

using namespace std::chrono_literals;
using ::tessarune::testing::attr_text;
using testing::agentFile;
using testing::BuilderTree;
using ::testing::HasSubstr;

// Accepts exactly 64 lowercase hex digits, so an empty fingerprint, a shortened one or one with
// uppercase letters fails.
bool isDigest(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Compares agent pointers, not contents: an empty id, an id of spaces and tabs, and the name
// "main" must all reach the same pooled object. The null check comes first because must() hands
// back an empty BuiltAgent when a build fails.
TEST(Builder, BlankIdMeansTheDefaultAgent) {
  BuilderTree tree;
  tree.start();
  const auto first = tree.must("");
  const auto blanks = tree.must("  \t");
  const auto named = tree.must("main");
  ASSERT_NE(first.Agent, nullptr);
  EXPECT_EQ(first.Agent->name(), "main");
  EXPECT_EQ(blanks.Agent, first.Agent);
  EXPECT_EQ(named.Agent, first.Agent);
  EXPECT_TRUE(isDigest(first.TreeFingerprint)) << first.TreeFingerprint;
}

// Two kinds of refusal must stay distinguishable. An id without a file matches
// errAgentNotDeclared, while an agent whose file exists but names an unknown model gives its own
// reason and must not match it.
TEST(Builder, RefusesAgentsItCannotOffer) {
  BuilderTree tree;
  tree.put("agents/lost.md", agentFile("model: acme/nope"));
  tree.start();

  auto ghost = tree.build("ghost");
  ASSERT_FALSE(ghost);
  EXPECT_EQ(ghost.error().message(), R"(agent is not declared: "ghost")");
  EXPECT_TRUE(is(ghost.error(), errAgentNotDeclared));

  auto lost = tree.build("lost");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(),
            R"(agent "lost" is left out of the tree: the model acme/nope is not declared under llm/)");
  EXPECT_FALSE(is(lost.error(), errAgentNotDeclared));

  // A builder made without a config manager is still constructed; the failure shows only when
  // Build is called.
  auto unwired = NewBuilder(nullptr)->Build(Context(), "s", "main", contract::TurnKind::query, "");
  ASSERT_FALSE(unwired);
  EXPECT_EQ(unwired.error().message(), "agent: no config manager is wired");

  // Here the manager exists but nothing was ever published, so Current() returns null. Build turns
  // that into an error, while currentSnapshot and Contexts answer with null and an empty map.
  auto empty = NewBuilder(std::make_shared<testing::liveConfig>());
  auto none = empty->Build(Context(), "s", "main", contract::TurnKind::query, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "agent: nil config");
  EXPECT_EQ(empty->currentSnapshot(), nullptr);
  EXPECT_TRUE(empty->Contexts().empty());
}

// A default agent that cannot be offered blocks the whole tree: asking for "b", whose own file is
// fine, fails with the error about "main".
TEST(Builder, DefaultAgentMissingFailsEverySnapshot) {
  BuilderTree tree;
  tree.put("agents/main.md", agentFile("model: acme/nope"));
  tree.put("agents/b.md", agentFile("model: acme/chat"));
  tree.start();
  for (const char* id : {"", "b"}) {
    auto b = tree.build(id);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message(),
              R"(agent "main" is left out of the tree: the model acme/nope is not declared under llm/)");
  }

  // A tree without agents does not load; only a generation made in memory has none.
  tree.holder->Publish(std::make_shared<const spec::Config>());
  // The request is for "b", yet the message names "main", because the default agent is checked
  // before the requested one can be handed out.
  auto none = tree.build("b");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), R"(agent: the default agent "main" is not declared)");
}

TEST(Builder, UnchangedTreeReusesThePooledAgent) {
  BuilderTree tree;
  tree.start();
  const auto a = tree.must("main");
  const auto b = tree.must("main");
  EXPECT_EQ(a.Agent, b.Agent);
  EXPECT_EQ(a.TreeFingerprint, b.TreeFingerprint);
  // The first Build misses and stores, the second hits. The warming that runs at publish must add
  // nothing to these counters, otherwise the first Build would already be a hit.
  EXPECT_EQ(tree.builder->Stats(), (PoolStats{.hits = 1, .misses = 1, .entries = 1}));
}

TEST(Builder, WriteOfOneAgentRebuildsOnlyThatAgentAndPinsKeepTheOld) {
  BuilderTree tree;
  tree.put("agents/b.md", agentFile("model: acme/mini", "You are B."));
  tree.start();
  const auto a1 = tree.must("main");
  const auto b1 = tree.must("b");
  // Read after both builds and before the write, so the later comparison counts just the reload
  // that the write causes.
  const int published = tree.holder->published();

  // The write only marks the file. The reload happens inside the next Build, even though that one
  // asks for "main" and the changed file belongs to "b".
  tree.write("agents/b.md", agentFile("model: acme/mini", "You are B, changed."));
  const auto a2 = tree.must("main");
  EXPECT_EQ(tree.holder->published(), published + 1) << "the marked write was not reloaded";
  EXPECT_EQ(a2.Agent, a1.Agent);
  EXPECT_EQ(a2.TreeFingerprint, a1.TreeFingerprint);

  const auto b2 = tree.must("b");
  EXPECT_NE(b2.Agent, b1.Agent);
  EXPECT_NE(b2.TreeFingerprint, b1.TreeFingerprint);

  // A pin is the fingerprint of an earlier build. While its agent is still pooled, Build returns
  // that old agent, even though the current tree has moved on, and logs no warning.
  const auto resumed = tree.must("b", b1.TreeFingerprint);
  EXPECT_EQ(resumed.Agent, b1.Agent);
  EXPECT_EQ(resumed.TreeFingerprint, b1.TreeFingerprint);
  EXPECT_TRUE(
      tree.logs->with_message("[agent] the pinned tree is gone, continuing on the current one").empty());

  // Has the shape of a fingerprint but belongs to no tree, so the lookup fails on absence and not
  // on format. Build then continues on the current agent and logs one warning with both
  // fingerprints.
  const std::string gone(64, 'f');
  const auto unpinned = tree.must("b", gone);
  EXPECT_EQ(unpinned.Agent, b2.Agent);
  EXPECT_EQ(unpinned.TreeFingerprint, b2.TreeFingerprint);
  const auto warned =
      tree.logs->with_message("[agent] the pinned tree is gone, continuing on the current one");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(attr_text(warned[0], "agent"), "b");
  EXPECT_EQ(attr_text(warned[0], "pinned"), gone);
  EXPECT_EQ(attr_text(warned[0], "current"), b2.TreeFingerprint);
  // The three entries are "main", the old "b" and the new "b". Falling back from the unknown pin
  // adds none.
  EXPECT_EQ(tree.builder->Stats().entries, 3u);
}

// Snapshots follow the identity of the config object, agents follow the content. Publishing the
// same files again yields a new snapshot, but the equal fingerprint finds the pooled agent.
TEST(Builder, NewGenerationOfTheSameFilesKeepsTheAgents) {
  BuilderTree tree;
  tree.start();
  const auto before = tree.must();
  const auto snap = tree.builder->currentSnapshot();
  EXPECT_EQ(tree.builder->currentSnapshot(), snap);
  tree.publish();  // a new object with the same content
  const auto after = tree.must();
  EXPECT_NE(tree.builder->currentSnapshot(), snap);
  EXPECT_EQ(after.Agent, before.Agent);
  EXPECT_EQ(after.TreeFingerprint, before.TreeFingerprint);
}

// Replaces the deep-agent constructor for one test.
class DeepAgentHook {
 public:
  // saved_ takes the current constructor before the body replaces it. newDeepAgent is shared by
  // all builds, so install a hook only while no other thread is building.
  explicit DeepAgentHook(deepAgentFn fn) : saved_(newDeepAgent) { newDeepAgent = std::move(fn); }
  // Restoring here also covers a test that returns early from a failed ASSERT, so the replacement
  // cannot leak into the next test.
  ~DeepAgentHook() { newDeepAgent = saved_; }

 private:
  deepAgentFn saved_;
};

TEST(Builder, ConcurrentFirstBuildsBothBuildAndShareTheFirstStored) {
  BuilderTree tree;
  tree.start();
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  // Works as a barrier: neither construction goes on until both have arrived, which proves both
  // builds missed the pool before either stored. Without it one thread could finish early and the
  // other would simply hit.
  DeepAgentHook hook([&](const Context& ctx, framework::DeepAgentConfig cfg) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    // The time limit turns a builder that runs builds one after another into a failed count below,
    // not a hang.
    cv.wait_for(lock, 30s, [&] { return arrived >= 2; });
    lock.unlock();
    return framework::new_deep_agent(ctx, std::move(cfg));
  });
  auto one = std::async(std::launch::async, [&] { return tree.build("main"); });
  auto two = std::async(std::launch::async, [&] { return tree.build("main"); });
  auto a = one.get();
  auto b = two.get();
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(arrived, 2);
  EXPECT_EQ(a->Agent, b->Agent);
  // Both builds miss, then the one that stores second finds the first's entry, counts a hit and
  // returns that agent in place of its own.
  EXPECT_EQ(tree.builder->Stats(), (PoolStats{.hits = 1, .misses = 2, .entries = 1}));
}

TEST(Builder, FailedBuildStoresNothingAndTheNextTurnTriesAgain) {
  BuilderTree tree;
  tree.start();
  {
    // The hook lives only in this block, so the build after it uses the real constructor again.
    DeepAgentHook hook(
        [](const Context&, framework::DeepAgentConfig) -> Result<std::shared_ptr<framework::Agent>> {
          return failf("framework says no");
        });
    auto b = tree.build();
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message(), R"(build agent "main": framework says no)");
  }
  tree.must();
  // The failed attempt counts as a miss but leaves no entry, so the retry misses too and stores
  // the one agent.
  EXPECT_EQ(tree.builder->Stats(), (PoolStats{.hits = 0, .misses = 2, .entries = 1}));
}

TEST(Builder, PoolKeepsTheCurrentTreeAndEightOthersPerAgent) {
  BuilderTree tree;
  tree.start();
  std::vector<std::string> pins;
  for (int i = 0; i < 10; ++i) {
    // Round 0 uses the file as start() left it. Each later round changes the body, which gives ten
    // different fingerprints, pins[0] to pins[9].
    if (i > 0) tree.write("agents/main.md", agentFile("model: acme/chat", "Version " + std::to_string(i)));
    pins.push_back(tree.must().TreeFingerprint);
  }
  // Ten trees were built and nine remain: pins[9] as the current one and pins[1] to pins[8] as the
  // eight others.
  EXPECT_EQ(tree.builder->Stats().entries, 9u);

  const std::string warning = "[agent] the pinned tree is gone, continuing on the current one";
  const auto recent = tree.must("main", pins[1]);
  EXPECT_EQ(recent.TreeFingerprint, pins[1]);
  EXPECT_TRUE(tree.logs->with_message(warning).empty());

  const auto dropped = tree.must("main", pins[0]);
  EXPECT_EQ(dropped.TreeFingerprint, pins[9]) << "the oldest tree was not dropped";
  EXPECT_EQ(tree.logs->with_message(warning).size(), 1u);
}

TEST(Builder, MarkedFileThatNoLongerLoadsKeepsTheRunningGeneration) {
  BuilderTree tree;
  tree.start();
  const auto before = tree.must();
  tree.put("agents/main.md", "---\nmodel: [broken\n---\n");
  // put() writes straight to disk and marks nothing, so without this call Build would have no
  // reason to reload.
  tree.svc->Mark("agents/main.md");

  const auto after = tree.must();
  EXPECT_EQ(after.Agent, before.Agent);
  const std::string line = "[config] the configuration on disk does not load, keeping the previous one";
  auto logged = tree.logs->with_message(line);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, logging::kError);
  EXPECT_EQ(attr_text(logged[0], "marked"), "agents/main.md");
  EXPECT_FALSE(attr_text(logged[0], "err").empty());

  // The failed reload has used up the mark, so this Build neither loads again nor logs a second
  // line.
  tree.must();
  EXPECT_EQ(tree.logs->with_message(line).size(), 1u) << "the reload was retried without new marks";
  EXPECT_TRUE(tree.svc->Marks().empty());
}

// Signal 0 delivers nothing and only tests whether the process exists. The guard on pid matters
// because 0 and -1 address groups of processes, and waitPid returns -1 on timeout. An exited
// process that nobody has reaped still counts as alive.
bool alive(pid_t pid) {
  return pid > 0 && ::kill(pid, 0) == 0;
}

// Polls until the file holds a pid.
pid_t waitPid(const std::string& file) {
  // Waits up to 500 times 20 ms, about ten seconds. An empty file counts as not ready, since it
  // can exist before the pid is written into it.
  for (int i = 0; i < 500; ++i) {
    if (auto text = fs::read_file(file); text && !text->empty()) return std::stoi(*text);
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

TEST(Builder, CloseEndsTheMcpServersThenRunsClosersOnceInOrder) {
  BuilderTree tree;
  const std::string pidfile = tree.dir / "srv.pid";
  tree.put("mcps/srv.yaml", "command: " + ::tessarune::testing::fake_mcp_server() +
                                "\nargs: [\"--pidfile=" + pidfile + "\"]\n");
  tree.put("agents/main.md", agentFile("model: acme/chat\nmcps: [srv]"));
  tree.start();  // publishing the first generation warms the server
  const pid_t pid = waitPid(pidfile);
  ASSERT_TRUE(alive(pid));

  std::vector<std::string> closed;
  tree.builder->track([&] { closed.push_back("first"); });
  tree.builder->track([&] { closed.push_back("second"); });
  tree.builder->Close();
  EXPECT_FALSE(alive(pid)) << "the MCP server outlived Close";
  EXPECT_EQ(closed, (std::vector<std::string>{"first", "second"}));
  // The second Close must not run the closers again. The tree's destructor calls Close once more
  // after the vector they capture is gone, so running them once is what keeps that reference
  // valid.
  tree.builder->Close();
  EXPECT_EQ(closed.size(), 2u);
}

TEST(Builder, ContextsOfEveryAgentStartFromTheDefaultTree) {
  BuilderTree tree;
  tree.put("agents/main.md", agentFile("model: acme/chat\nsubagents: [helper]"));
  tree.put("agents/helper.md", agentFile("model: acme/mini\nsummarize_at: 2000"));
  tree.put("agents/other.md", agentFile("model: acme/chat\nsummarize_at: 50%"));
  tree.put("agents/quiet.md", agentFile("model: acme/chat\nsummarize_at: off"));
  tree.start();
  const auto got = tree.builder->Contexts();
  using C = contract::AgentContext;
  // "main" sets no threshold and gets 80% of its window: 128000 gives 102400. "other" asks for 50%
  // and gets 64000, "quiet" turns it off and gets 0. "helper" keeps its absolute 2000 although its
  // model declares no window, which reads as 0.
  EXPECT_EQ(got,
            (std::map<std::string, C>{
                {"helper", C{.Window = 0, .SummarizeAt = 2000, .Provider = "acme", .Model = "mini"}},
                {"main", C{.Window = 128000, .SummarizeAt = 102400, .Provider = "acme", .Model = "chat"}},
                {"other", C{.Window = 128000, .SummarizeAt = 64000, .Provider = "acme", .Model = "chat"}},
                {"quiet", C{.Window = 128000, .SummarizeAt = 0, .Provider = "acme", .Model = "chat"}},
            }));

  // With the default agent left out there is no usable tree, so even the valid "b" is missing from
  // the map.
  BuilderTree left;
  left.put("agents/main.md", agentFile("model: acme/nope"));
  left.put("agents/b.md", agentFile("model: acme/chat"));
  left.start();
  EXPECT_TRUE(left.builder->Contexts().empty());
}

}  // namespace
}  // namespace tessarune::build
