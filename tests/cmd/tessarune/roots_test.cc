/*
 * Checks how the tessarune root, overridden settings, the configuration service and the starting
 * log level are worked out from flags, environment variables and fallbacks. The table-driven tests
 * make a fresh ScopedEnv per row, put the variables into the row's state, call the function and
 * compare its result. Since the environment belongs to the whole process, a row also unsets what
 * it leaves out, so that a value on the host machine can't decide the outcome. Warnings are read
 * back from a record store shared with the logger.
 */
#include "cmd/tessarune/roots.h"

#include <unistd.h>

#include <climits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "cmd/tessarune/logger.h"
#include "support/log_records.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tessarune::cmd {
namespace {

using tessarune::testing::LogRecords;
using tessarune::testing::ScopedEnv;
using tessarune::testing::TempDir;

// Expected values for relative roots are built on this, so they hold wherever the test binary is
// started. A failed getcwd gives an empty string.
std::string cwd() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

TEST(Roots, TheTessaruneRootComesFromTheFlagTheVariableOrHome) {
  struct Case {
    std::string flag;
    std::optional<std::string> root_env, home;
    std::string want;
  };
  // Flag, then variable, then HOME. " /from/flag " wins over the other two and loses its spaces,
  // while "rel/root" is joined to the working directory rather than to HOME.
  const Case cases[] = {
      {" /from/flag ", "/from/env", "/home/u", "/from/flag"},
      {"", " /from/env/ ", "/home/u", "/from/env"},
      {"", "rel/root", "/home/u", cwd() + "/rel/root"},
      {"rel", std::nullopt, "/home/u", cwd() + "/rel"},
      // A variable of white space only counts as unset.
      {"", " \t", "/home/u", "/home/u/.tessarune"},
      {"", std::nullopt, "/home/u", "/home/u/.tessarune"},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    c.root_env ? env.set("TESSARUNE_ROOT", *c.root_env) : env.unset("TESSARUNE_ROOT");
    c.home ? env.set("HOME", *c.home) : env.unset("HOME");
    auto got = resolveTessaruneRoot(c.flag);
    ASSERT_TRUE(got.has_value()) << c.flag << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.flag;
  }
}

TEST(Roots, NoHomeDirectoryIsAnErrorThatNamesTheWayOut) {
  // An unset HOME and an empty one must end in the same error.
  for (const std::optional<std::string>& home :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv env;
    env.unset("TESSARUNE_ROOT");
    home ? env.set("HOME", *home) : env.unset("HOME");
    auto got = resolveTessaruneRoot("");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(),
              "resolve the tessarune root: no home directory; pass --tessarune-root or set TESSARUNE_ROOT");
    // A flag alone is enough: the same environment without a home succeeds once a root is given.
    EXPECT_TRUE(resolveTessaruneRoot("/given").has_value());
  }
}

TEST(Roots, NewerVariableWinsOverItsOlderNameOverTheConfiguredValue) {
  struct Case {
    std::optional<std::string> newer, older;
    std::string want;
    bool warned;
  };
  // The warning follows the value that is used, not the mere presence of the older name. In the
  // first row both are set and the newer wins, so there is no warning; in the fourth both are
  // blank, so the configured value stands without one.
  const Case cases[] = {
      {"127.0.0.1:9000", "127.0.0.1:1", "127.0.0.1:9000", false},
      {std::nullopt, " 127.0.0.1:1 ", "127.0.0.1:1", true},
      {"  ", "127.0.0.1:1", "127.0.0.1:1", true},
      {" ", " ", "configured", false},
      {std::nullopt, std::nullopt, "configured", false},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    c.newer ? env.set("TESSARUNE_LISTEN_ADDR", *c.newer) : env.unset("TESSARUNE_LISTEN_ADDR");
    c.older ? env.set("LISTEN_ADDR", *c.older) : env.unset("LISTEN_ADDR");
    auto records = std::make_shared<LogRecords>();
    const logging::Logger log(records);
    EXPECT_EQ(overrideEnv(log, "TESSARUNE_LISTEN_ADDR", "LISTEN_ADDR", "configured"), c.want);
    const auto warnings = records->with_message("[main] the environment variable was renamed");
    // This must be an ASSERT, since warnings[0] is read below. The records are new in each row, so
    // the count covers one call.
    ASSERT_EQ(warnings.size(), c.warned ? 1u : 0u) << c.want;
    if (c.warned) {
      EXPECT_EQ(warnings[0].level, logging::kWarn);
      EXPECT_EQ(tessarune::testing::attr_text(warnings[0], "old"), "LISTEN_ADDR");
      EXPECT_EQ(tessarune::testing::attr_text(warnings[0], "new"), "TESSARUNE_LISTEN_ADDR");
    }
  }
  // A variable without an older name.
  ScopedEnv env;
  env.unset("TESSARUNE_LOG_FILE");
  EXPECT_EQ(overrideEnv(logging::Logger(), "TESSARUNE_LOG_FILE", "", "from-config"), "from-config");
}

TEST(Roots, CommandsUseTheWorkingDirectoryAndAServiceUnderTheTessaruneRoot) {
  EXPECT_EQ(commandProjectRoot().value(), cwd());

  TempDir dir;
  ScopedEnv env;
  // Both configuration variables are cleared so that Root() has to be derived from the tessarune
  // root.
  env.set("TESSARUNE_ROOT", dir.path()).unset("TESSARUNE_CONFIG_ROOT").unset("TESSARUNE_CONFIG_DIR");
  auto svc = newConfigService("", dir / "project");
  ASSERT_TRUE(svc.has_value()) << svc.error().message();
  EXPECT_EQ((*svc)->Home(), dir.path());
  EXPECT_EQ((*svc)->Root(), dir / "configs");
  EXPECT_TRUE((*svc)->RootIsDefaulted());
  EXPECT_EQ((*svc)->DefaultProjectRoot(), dir / "project");

  auto named = newConfigService(dir / "elsewhere", dir / "project");
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ((*named)->Root(), dir / "elsewhere");
  EXPECT_FALSE((*named)->RootIsDefaulted());
}

TEST(Logger, StartsAtTheLevelOfTheVariableAndAtInfoOtherwise) {
  // The value is trimmed and its case ignored, as " WARN " shows; an unknown word such as "loud"
  // falls back to info without failing.
  const std::pair<std::optional<std::string>, logging::Level> cases[] = {
      {std::nullopt, logging::kInfo},
      {" WARN ", logging::kWarn},
      {"debug", logging::kDebug},
      {"loud", logging::kInfo},
  };
  for (const auto& [value, want] : cases) {
    ScopedEnv env;
    value ? env.set("TESSARUNE_LOG_LEVEL", *value) : env.unset("TESSARUNE_LOG_LEVEL");
    const ProcessLogger l = newLogger();
    EXPECT_EQ(l.level->load(), want) << value.value_or("unset");
    // Relies on levels being ordered by severity: at kWarn an info record is disabled, at kDebug
    // and kInfo it is enabled.
    EXPECT_EQ(l.log.enabled(Context(), logging::kInfo), want <= logging::kInfo);
  }
}

}  // namespace
}  // namespace tessarune::cmd
