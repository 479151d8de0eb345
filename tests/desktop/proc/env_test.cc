/*
 * Checks the environment that ChildEnv builds for the server from the launcher's own, and how
 * EnvMap reads such a list. ChildEnv drops the inherited root variables, keeps the rest and
 * appends its own entries in a fixed order: root, listen address, PATH. Order matters because a
 * name may appear twice, and EnvMap then takes the last entry.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "desktop/proc/supervisor.h"
#include "support/scoped_env.h"

namespace tessarune::desktop::proc {
namespace {

using testing::ScopedEnv;

// The entries of env named name, in order.
std::vector<std::string> entries(const std::vector<std::string>& env, const std::string& name) {
  std::vector<std::string> out;
  for (const std::string& e : env) {
    // An entry without an equals sign is compared whole, as find gives npos and substr then keeps
    // everything.
    if (e.substr(0, e.find('=')) == name) out.push_back(e);
  }
  return out;
}

TEST(ChildEnv, BuildsPathFromTheExtraDirectoriesAndOurs) {
  struct Case {
    const char* name;
    std::optional<std::string> ours;  // nullopt: PATH unset
    std::vector<std::string> extra;
    std::string want;
  };
  // An empty or missing PATH must not leave a colon at the end, since an empty element in PATH
  // means the current directory. With nothing from either side the entry is still there, with an
  // empty value.
  const Case cases[] = {
      {"extra before ours", "/usr/bin", {"/opt/a", "/opt/b"}, "PATH=/opt/a:/opt/b:/usr/bin"},
      {"an empty PATH of ours", "", {"/opt/a", "/opt/b"}, "PATH=/opt/a:/opt/b"},
      {"no PATH of ours", std::nullopt, {"/opt/a", "/opt/b"}, "PATH=/opt/a:/opt/b"},
      {"ours alone", "/usr/bin:/bin", {}, "PATH=/usr/bin:/bin"},
      {"neither", std::nullopt, {}, "PATH="},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    if (c.ours) {
      env.set("PATH", *c.ours);
    } else {
      env.unset("PATH");
    }
    const auto child = ChildEnv("/base", "127.0.0.1:1", c.extra);
    EXPECT_EQ(entries(child, "PATH"), std::vector<std::string>{c.want}) << c.name;
    EXPECT_EQ(child.back(), c.want) << c.name << ": PATH comes last";
  }
}

TEST(ChildEnv, DropsTheOlderRootsAndSupersedesTheListenAddress) {
  ScopedEnv env;
  env.set("TESSARUNE_CONFIG_ROOT", "/old/config")
      .set("TESSARUNE_CONFIG_DIR", "/old/dir")
      .set("TESSARUNE_ROOT", "/old/root")
      .set("PROJECT_ROOT", "/old/project")
      .set("LISTEN_ADDR", "0.0.0.0:1")
      .set("TESSARUNE_LISTEN_ADDR", "0.0.0.0:2")
      .set("TESSARUNE_LOG_LEVEL", "debug")
      .set("tessarune_root", "names are compared case by case")
      .set("PATH", "/usr/bin");
  const auto child = ChildEnv("/home/u/.tessarune", "127.0.0.1:4242", {});
  // TESSARUNE_ROOT is not in this list because ChildEnv adds a new one; the check for exactly one
  // entry below shows that the inherited one went.
  for (const char* gone : {"TESSARUNE_CONFIG_ROOT", "TESSARUNE_CONFIG_DIR", "PROJECT_ROOT", "LISTEN_ADDR"}) {
    EXPECT_TRUE(entries(child, gone).empty()) << gone;
  }
  EXPECT_EQ(entries(child, "TESSARUNE_ROOT"), std::vector<std::string>{"TESSARUNE_ROOT=/home/u/.tessarune"});
  EXPECT_EQ(entries(child, "TESSARUNE_LOG_LEVEL"), std::vector<std::string>{"TESSARUNE_LOG_LEVEL=debug"});
  EXPECT_EQ(entries(child, "tessarune_root"),
            std::vector<std::string>{"tessarune_root=names are compared case by case"});
  // The inherited address stays in the list; the launcher's comes after it and wins in the child.
  EXPECT_EQ(
      entries(child, "TESSARUNE_LISTEN_ADDR"),
      (std::vector<std::string>{"TESSARUNE_LISTEN_ADDR=0.0.0.0:2", "TESSARUNE_LISTEN_ADDR=127.0.0.1:4242"}));
  EXPECT_EQ(EnvMap(child).at("TESSARUNE_LISTEN_ADDR"), "127.0.0.1:4242");
  const size_t n = child.size();
  // n is unsigned, so n - 3 would wrap round on a shorter list.
  ASSERT_GE(n, 3u);
  EXPECT_EQ(child[n - 3], "TESSARUNE_ROOT=/home/u/.tessarune");
  EXPECT_EQ(child[n - 2], "TESSARUNE_LISTEN_ADDR=127.0.0.1:4242");
}

TEST(ChildEnv, EmptyBaseAndAddressAddNothing) {
  ScopedEnv env;
  env.set("TESSARUNE_ROOT", "/old/root").set("TESSARUNE_LISTEN_ADDR", "127.0.0.1:9");
  // An empty base still removes the inherited root but puts none in its place, while an empty
  // address leaves the inherited address in force.
  const auto child = ChildEnv("", "", {"/opt/a"});
  EXPECT_TRUE(entries(child, "TESSARUNE_ROOT").empty());
  EXPECT_EQ(entries(child, "TESSARUNE_LISTEN_ADDR"),
            std::vector<std::string>{"TESSARUNE_LISTEN_ADDR=127.0.0.1:9"});
}

TEST(EnvMap, TheLastEntryForANameWins) {
  // The split is at the first equals sign, so B keeps "x=y". "C=" gives an empty value, and the
  // entry without an equals sign is left out.
  const auto env = EnvMap({"A=1", "B=x=y", "A=2", "NOEQUALS", "C="});
  EXPECT_EQ(env, (std::map<std::string, std::string>{{"A", "2"}, {"B", "x=y"}, {"C", ""}}));
}

}  // namespace
}  // namespace tessarune::desktop::proc
