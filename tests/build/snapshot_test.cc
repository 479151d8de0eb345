// Snapshots made straight from a tree on disk with a registry of scripted providers: the one heavy
// build, its stickiness, how it survives the turn that started it, and what it holds.
#include "build/snapshot.h"

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "builder_tree.h"
#include "support/fake_model.h"

namespace tessarune::build {
namespace {

using namespace std::chrono_literals;
using ::tessarune::testing::FakeTool;
using testing::BuilderTree;
using ::testing::ElementsAre;

// Hands Provide on to a function of the test, which can count calls, block, fail or copy the
// environment. Provide is const, so such state lives in what the function captures and not in the
// provider.
class scriptedProvider final : public toolProvider {
 public:
  using Fn = std::function<Result<std::vector<ToolPtr>>(const Context&, const toolEnv&)>;
  scriptedProvider(std::string id, bool optional, Fn fn)
      : id_(std::move(id)), optional_(optional), fn_(std::move(fn)) {}
  std::string ID() const override { return id_; }
  bool Optional() const override { return optional_; }
  Result<std::vector<ToolPtr>> Provide(const Context& ctx, const toolEnv& env) const override {
    return fn_(ctx, env);
  }

 private:
  std::string id_;
  bool optional_;
  Fn fn_;
};

// The tests look at the names of tools and do not run them, so the function behind each one just
// returns empty text.
ToolPtr tool(std::string name) {
  return FakeTool::invokable(std::move(name),
                             [](const Context&, const std::string&) { return std::string(); });
}

// Keeps the order of the tools, so the ElementsAre checks below also fix the order in which the
// heavy build puts them.
std::vector<std::string> names(const std::vector<ToolPtr>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t->info(Context())->name);
  return out;
}

// A loaded tree and the environment a builder would lend, with the given providers.
class Snapshots : public ::testing::Test {
 protected:
  void SetUp() override {
    svc = tree.service();
    ASSERT_NE(svc, nullptr);
  }
  // The environment lends tasks by plain pointer. Work started on it has to end while the tree and
  // the service still exist, and this body runs before any member is destroyed.
  ~Snapshots() override { tasks.wait(); }

  // Takes the configuration from disk as it is at the call, so files and environment variables
  // must be set before it. Returns null after a recorded failure.
  snapshotPtr make(std::vector<std::shared_ptr<const toolProvider>> providers) {
    builderEnv env{.svc = svc,
                   .mcp = nullptr,
                   .projectRoot = tree.project(),
                   .dataDir = tree.data(),
                   .models = defaultModelFactory,
                   .tools = std::make_shared<const toolRegistry>(std::move(providers)),
                   .log = {},
                   .track = {},
                   .tasks = &tasks};
    auto snap = newSnapshot(svc->Load().value(), "", std::move(env));
    EXPECT_TRUE(snap) << snap.error().message();
    return snap ? *snap : nullptr;
  }

  BuilderTree tree;
  std::shared_ptr<spec::Service> svc;
  Tasks tasks;
};

// The second call gets the same error without reaching the provider, so calls stays at 1. The
// error carries the id of the provider that failed.
TEST_F(Snapshots, HeavyBuildRunsOnceAndItsFailureSticks) {
  int calls = 0;
  auto snap = make({std::make_shared<scriptedProvider>("boom", false, [&](const Context&, const toolEnv&) {
    ++calls;
    return Result<std::vector<ToolPtr>>(failf("it broke"));
  })});
  for (int i = 0; i < 2; ++i) {
    auto heavy = snap->heavyDepsOf(Context());
    ASSERT_FALSE(heavy);
    EXPECT_EQ(heavy.error().message(), "tool provider boom: it broke");
  }
  EXPECT_EQ(calls, 1);
}

// The first caller starts the build and a second one asks while the provider is blocked. Both are
// cancelled and return at once, the build goes on, and a third caller gets its result.
TEST_F(Snapshots, HeavyBuildOutlivesTheTurnThatStartedIt) {
  static const ContextKey<std::string> turn{"turn"};
  Signal entered, release;
  // Starts as true so that the check at the end fails unless the provider really ran past release
  // and stored what it saw.
  bool sawDone = true;
  std::string sawTurn;
  auto snap = make({std::make_shared<scriptedProvider>("slow", true, [&](const Context& ctx, const toolEnv&) {
    entered.close();
    release.wait();
    sawDone = ctx.done();
    sawTurn = ctx.value(turn) ? *ctx.value(turn) : "";
    return Result<std::vector<ToolPtr>>(std::vector<ToolPtr>{tool("probe")});
  })});

  auto [ctx, cancel] = with_cancel(Context().with_value(turn, std::string("first")));
  auto first = std::async(std::launch::async, [&, c = ctx] { return snap->heavyDepsOf(c); });
  // Cancelling before the provider was entered could stop the call before any build began. The
  // time limit turns a build that does not start into a failure instead of a hang.
  ASSERT_TRUE(entered.wait_for(30s));
  auto [waiterCtx, stopWaiter] = with_cancel(Context());
  auto waiter = std::async(std::launch::async, [&, c = waiterCtx] { return snap->heavyDepsOf(c); });
  cancel();
  stopWaiter();
  for (auto* f : {&first, &waiter}) {
    auto stopped = f->get();
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(is(stopped.error(), ErrCanceled)) << stopped.error().message();
  }

  // Released only after both callers have returned, which proves that they did not wait for the
  // build to finish.
  release.close();
  auto later = snap->heavyDepsOf(Context());
  ASSERT_TRUE(later) << later.error().message();
  // The provider's tool comes first, followed by execute, which the heavy build adds itself.
  EXPECT_THAT(names((*later)->tools), ElementsAre("probe", "execute"));
  EXPECT_FALSE(sawDone) << "the heavy build ran on the stopped turn's cancellation";
  EXPECT_EQ(sawTurn, "first") << "the heavy build lost the turn's values";
}

TEST_F(Snapshots, HeavyDependenciesShareOneBackendWithItsWriteRoots) {
  // The order of the rounds matters: both use the same tree, and the variable set in the second
  // round stays set.
  for (bool skills : {false, true}) {
    SCOPED_TRACE(skills ? "with a skills directory" : "without one");
    const std::string shared = tree.dir / "shared-skills";
    if (skills) {
      tree.dir.write("shared-skills/notes/SKILL.md", "---\nname: notes\ndescription: d\n---\nx\n");
      tree.env.set("AGENTKIT_SKILLS_DIR", shared);
    }
    std::shared_ptr<const toolEnv> seen;
    auto snap =
        make({std::make_shared<scriptedProvider>("probe", true, [&](const Context&, const toolEnv& env) {
          // The environment arrives by reference, so a copy is kept to compare with the snapshot
          // after the call.
          seen = std::make_shared<const toolEnv>(env);
          return Result<std::vector<ToolPtr>>(std::vector<ToolPtr>{});
        })});
    EXPECT_EQ(snap->skillsDir, skills ? shared : "");
    auto heavy = snap->heavyDepsOf(Context());
    ASSERT_TRUE(heavy) << heavy.error().message();
    EXPECT_EQ((*heavy)->backend, (*heavy)->local);
    EXPECT_THAT(names((*heavy)->tools), ElementsAre("execute"));
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->deps, snap->deps);
    EXPECT_EQ(seen->skillsDir, snap->skillsDir);
    EXPECT_EQ(seen->cfg, snap->cfg);

    const auto& local = *(*heavy)->local;
    EXPECT_TRUE(local.write(Context(), {tree.data() + "/kept.txt", "x"}))
        << "the data directory is a write root";
    // The same path is refused in the first round and accepted in the second: the skills directory
    // becomes a write root once it is configured.
    EXPECT_EQ(bool(local.write(Context(), {shared + "/new.md", "x"})), skills);
    EXPECT_FALSE(local.write(Context(), {tree.dir / "elsewhere.txt", "x"}));
  }
}

}  // namespace
}  // namespace tessarune::build
