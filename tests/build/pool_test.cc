// The agent pool alone: counters, failed builds, and the bound on the trees kept per agent.
#include "build/pool.h"

#include <gtest/gtest.h>

namespace tessarune::build {
namespace {

// A build whose agent is absent but whose call is counted.
buildFn counting(int& calls) {
  return [&calls](const Context&) -> Result<built> {
    ++calls;
    return built{};
  };
}

TEST(Pool, HitsMissesAndFailedBuilds) {
  pool p;
  int calls = 0;
  auto first = p.GetOrBuild(Context(), "a", "f1", "s", counting(calls));
  auto again = p.GetOrBuild(Context(), "a", "f1", "s", counting(calls));
  ASSERT_TRUE(first && again);
  EXPECT_EQ(*first, *again);
  EXPECT_EQ((*first)->fingerprint, "f1");
  EXPECT_EQ(calls, 1);

  auto failed =
      p.GetOrBuild(Context(), "b", "f1", "s", [](const Context&) -> Result<built> { return failf("no"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no");
  EXPECT_EQ(p.Lookup("b", "f1", "s"), nullptr);
  EXPECT_EQ(p.Lookup("a", "f1", "s"), *first);
  EXPECT_EQ(p.Lookup("a", "f2", "s"), nullptr);

  EXPECT_EQ(p.Stats(), (PoolStats{.hits = 1, .misses = 2, .entries = 1}));
}

TEST(Pool, OtherSecretsOfTheSameTreeAreAnotherEntry) {
  pool p;
  int calls = 0;
  auto before = p.GetOrBuild(Context(), "a", "f", "old key", counting(calls));
  auto after = p.GetOrBuild(Context(), "a", "f", "new key", counting(calls));
  ASSERT_TRUE(before && after);
  EXPECT_NE(*before, *after);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ((*after)->fingerprint, "f");  // the tree's alone: run rows store it
  EXPECT_EQ(p.Lookup("a", "f", "new key"), *after);
  EXPECT_EQ(p.Lookup("a", "f", "gone key"), nullptr);
}

TEST(Pool, RaceLostToAnEntryStoredMeanwhileReturnsThatEntry) {
  pool p;
  int calls = 0;
  entryPtr inner;
  auto outer = p.GetOrBuild(Context(), "a", "f", "s", [&](const Context& ctx) -> Result<built> {
    inner = *p.GetOrBuild(ctx, "a", "f", "s", counting(calls));  // the other task stores first
    return built{};
  });
  ASSERT_TRUE(outer);
  EXPECT_EQ(*outer, inner);
  EXPECT_EQ(p.Stats(), (PoolStats{.hits = 1, .misses = 2, .entries = 1}));
}

TEST(Pool, KeepsTheCurrentTreeAndTheEightMostRecentlyUsedOthers) {
  pool p;
  int calls = 0;
  auto fp = [](int i) { return "f" + std::to_string(i); };
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(p.GetOrBuild(Context(), "a", fp(i), "s", counting(calls)));
  ASSERT_TRUE(
      p.GetOrBuild(Context(), "b", fp(0), "s", counting(calls)));  // another agent's trees count apart
  EXPECT_EQ(p.Stats().entries, 10u);

  ASSERT_NE(p.Lookup("a", fp(0), "s"), nullptr);  // a resume uses f0: f1 is now the least recent
  ASSERT_TRUE(p.GetOrBuild(Context(), "a", fp(9), "s", counting(calls)));
  EXPECT_EQ(p.Stats().entries, 10u);
  EXPECT_EQ(p.Lookup("a", fp(1), "s"), nullptr);
  for (int i : {0, 2, 8, 9}) EXPECT_NE(p.Lookup("a", fp(i), "s"), nullptr) << fp(i);
  EXPECT_NE(p.Lookup("b", fp(0), "s"), nullptr);

  for (int i = 10; i < 20; ++i) ASSERT_TRUE(p.GetOrBuild(Context(), "a", fp(i), "s", counting(calls)));
  EXPECT_EQ(p.Stats().entries, 10u);
  for (int i = 11; i < 20; ++i) EXPECT_NE(p.Lookup("a", fp(i), "s"), nullptr) << fp(i);
}

}  // namespace
}  // namespace tessarune::build
