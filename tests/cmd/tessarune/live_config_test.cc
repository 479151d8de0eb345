// The live configuration holder and the function sources the API reads through it.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "build/builder.h"
#include "cmd/tessarune/api_sources.h"
#include "cmd/tessarune/live_config.h"

namespace tessarune::cmd {
namespace {

using namespace std::chrono_literals;

// These tests store configurations in one shared holder through set or Publish, then check what
// Current and the source functions return. A source is created once, before the stores it must
// reflect, so a changed answer shows that it reads the holder or level variable at call time.
// Configurations are compared by pointer, so the holder must return the very object stored. The
// warm hook is checked for order, replacement and count, the last with several threads publishing
// at once.
spec::ConfigPtr generation(std::string version, Duration startTimeout = {}) {
  auto cfg = std::make_shared<spec::Config>();
  cfg->Version = std::move(version);
  cfg->Server.StartTimeout.v = startTimeout;
  return cfg;
}

TEST(LiveConfig, HoldsNoneBeforeTheFirstStoreAndTheLastStoreAfterwards) {
  auto holder = std::make_shared<agentConfig>();
  const api::ConfigSource source = configSource(holder);
  EXPECT_EQ(holder->Current(), nullptr);
  EXPECT_EQ(source(), nullptr);

  const auto first = generation("a");
  holder->set(first);  // no warm hook: stored, nothing called
  EXPECT_EQ(source(), first);
  const auto second = generation("b");
  holder->Publish(second);
  EXPECT_EQ(holder->Current(), second);
  EXPECT_EQ(source(), second);
}

TEST(LiveConfig, WarmsEveryLaterStoreOutsideItsLock) {
  auto holder = std::make_shared<agentConfig>();
  holder->set(generation("before"));
  std::vector<std::string> warmed;
  // The hook reads the holder back: with the write lock still held this would deadlock.
  holder->setWarm([&](const spec::ConfigPtr& cfg) {
    EXPECT_EQ(holder->Current(), cfg);
    warmed.push_back(cfg->Version);
  });
  EXPECT_TRUE(warmed.empty()) << "installing the hook must not call it";

  holder->set(generation("set"));
  holder->Publish(generation("published"));
  EXPECT_EQ(warmed, (std::vector<std::string>{"set", "published"}));

  holder->setWarm([&](const spec::ConfigPtr&) { warmed.push_back("replaced"); });
  holder->set(generation("again"));
  EXPECT_EQ(warmed.back(), "replaced");
}

TEST(LiveConfig, ReadersAndWritersRaceSafely) {
  auto holder = std::make_shared<agentConfig>();
  std::atomic<int> warms = 0;
  holder->setWarm([&](const spec::ConfigPtr& cfg) {
    ASSERT_NE(cfg, nullptr);
    ++warms;
  });
  // Stored before the readers start, because they assert a non-null configuration from their first
  // read.
  holder->set(generation("0"));
  std::atomic<bool> stop = false;
  std::vector<std::jthread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) ASSERT_NE(holder->Current(), nullptr);
    });
  }
  std::vector<std::jthread> writers;
  for (int w = 0; w < 2; ++w) {
    // w is captured by value since the loop changes it while the thread runs; the versions are 0
    // to 199 and 1000 to 1199.
    writers.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) holder->Publish(generation(std::to_string(w * 1000 + i)));
    });
  }
  // Clearing the vector joins the threads. The writers go first so the readers keep reading
  // through every Publish, and stop must be set before the readers are joined or that join would
  // never return.
  writers.clear();
  stop = true;
  readers.clear();
  // One warm for the store of "0" and 2 * 200 for the writers.
  EXPECT_EQ(warms, 401);
}

TEST(Sources, LevelNamesTheRangeTheVariableFallsIn) {
  const struct {
    int level;
    // A name covers its own level up to just below the next: 3 is still info, 4 is already warn.
    const char* name;
  } cases[] = {{-8, "debug"}, {-4, "debug"}, {-1, "debug"}, {0, "info"},  {3, "info"},
               {4, "warn"},   {7, "warn"},   {8, "error"},  {12, "error"}};
  const obs::LevelVar level = obs::NewLevelVar();
  const api::LogLevelSource source = levelSource(level);
  for (const auto& c : cases) {
    level->store(c.level);
    EXPECT_EQ(source(), c.name) << c.level;
  }
}

TEST(Sources, StartTimeoutFollowsEveryGeneration) {
  auto holder = std::make_shared<agentConfig>();
  const api::StartTimeoutSource source = startTimeoutSource(holder);
  EXPECT_EQ(source(), 60s) << "before the first load";
  holder->set(generation("a", 5s));
  EXPECT_EQ(source(), 5s);
  // A zero timeout counts as unset and a negative one is treated alike; the 5s before shows the
  // default coming back.
  holder->set(generation("b", Duration{}));
  EXPECT_EQ(source(), 60s);
  holder->set(generation("c", -1s));
  EXPECT_EQ(source(), 60s);

  EXPECT_EQ(leaseTTLOf(nullptr), 10min);
  auto ttl = std::make_shared<spec::Config>();
  ttl->Server.LeaseTTL.v = 90s;
  EXPECT_EQ(leaseTTLOf(ttl.get()), 90s);
}

TEST(Sources, PoolShowsTheCountersAndTheCurrentVersion) {
  auto holder = std::make_shared<agentConfig>();
  const auto builder = build::NewBuilder(holder);
  const api::PoolSource source = poolSource(builder, holder);
  // Comparing the dumped text also pins the key set and its order; the version is empty while the
  // holder has no configuration.
  EXPECT_EQ(source().dump(), R"({"hits":0,"misses":0,"size":0,"version":""})");
  holder->set(generation("v1"));
  EXPECT_EQ(source()["version"], "v1");
  // A builder without a snapshot has no agents to describe.
  EXPECT_TRUE(contextsAdapter(builder).Contexts().empty());
  builder->Close();
}

}  // namespace
}  // namespace tessarune::cmd
