/*
 * Checks how Resolve picks the config home from the environment and how Ensure then makes the
 * directories under it. Resolve tries XDG_CONFIG_HOME, or ~/.config when that is unset, empty or
 * relative, and then the entries of XDG_CONFIG_DIRS. It creates the home it picks but not the
 * application's Root, so Ensure has to run before anything is stored there.
 */
#include "desktop/paths/paths.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tessarune::desktop::paths {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Gives the permission bits without the file type. If stat fails the test is marked as failed and
// the result is 0, since st starts zeroed.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(Resolve, EveryPathUnderTheConfigHome) {
  TempDir dir;
  ScopedEnv env;
  env.set("XDG_CONFIG_HOME", dir / "cfg");
  auto p = Resolve();
  ASSERT_TRUE(p.has_value()) << p.error().message();
  const std::string root = dir / "cfg/tessarune-desktop";
  EXPECT_EQ(p->Root, root);
  EXPECT_EQ(p->Config, root + "/desktop.yaml");
  EXPECT_EQ(p->Bin, root + "/bin");
  EXPECT_EQ(p->Logs, root + "/logs");
  EXPECT_EQ(p->LogFile, root + "/logs/desktop.log");
  EXPECT_EQ(p->UILog, root + "/logs/ui.log");
  EXPECT_EQ(p->Lock, root + "/.lock");
  EXPECT_EQ(p->UILock, root + "/.ui.lock");
  EXPECT_EQ(p->Binary(), root + "/bin/tessarune");
  EXPECT_EQ(mode_of(dir / "cfg"), 0700u) << "the config home is made";
  EXPECT_FALSE(fs::exists(root)) << "Root itself is left to Ensure";
}

TEST(Resolve, CandidatesInOrder) {
  TempDir dir;
  dir.write("file", "x");
  struct Case {
    const char* name;
    std::optional<std::string> config_home, home, config_dirs;
    std::string want_root;
  };
  // In the last case dir/file is a regular file, so nothing can be made below it. HOME is set
  // there but not tried, because an absolute XDG_CONFIG_HOME takes its place. In the system list
  // the relative entry is skipped, file/x fails as well, and etc-xdg is the first that works.
  const Case cases[] = {
      {"unset home falls to ~/.config", std::nullopt, dir / "home", std::nullopt, dir / "home/.config"},
      {"empty counts as unset", "", dir / "home", std::nullopt, dir / "home/.config"},
      {"a relative home is invalid", "rel/cfg", dir / "home", std::nullopt, dir / "home/.config"},
      {"an unusable home falls to the system list", dir / "file/cfg", dir / "home",
       "relative:" + dir / "file/x:" + dir / "etc-xdg", dir / "etc-xdg"},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    // nullopt removes the variable while "" sets it to an empty value; the cases need both.
    c.config_home ? env.set("XDG_CONFIG_HOME", *c.config_home) : env.unset("XDG_CONFIG_HOME");
    c.home ? env.set("HOME", *c.home) : env.unset("HOME");
    c.config_dirs ? env.set("XDG_CONFIG_DIRS", *c.config_dirs) : env.unset("XDG_CONFIG_DIRS");
    auto p = Resolve();
    ASSERT_TRUE(p.has_value()) << c.name << ": " << p.error().message();
    EXPECT_EQ(p->Root, c.want_root + "/tessarune-desktop") << c.name;
  }
}

TEST(Resolve, NoUsableCandidate) {
  TempDir dir;
  dir.write("file", "x");
  ScopedEnv env;
  // Both places left to try lie below a regular file, so neither can be created.
  env.set("XDG_CONFIG_HOME", dir / "file/cfg").unset("HOME").set("XDG_CONFIG_DIRS", dir / "file/xdg");
  auto p = Resolve();
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().message().starts_with("paths: resolve the config home: ")) << p.error().message();
}

TEST(Ensure, MakesRootBinAndLogsPrivate) {
  TempDir dir;
  ScopedEnv env;
  env.set("XDG_CONFIG_HOME", dir / "cfg");
  const Paths p = Resolve().value();
  ASSERT_TRUE(p.Ensure());
  for (const std::string& d : {p.Root, p.Bin, p.Logs}) EXPECT_EQ(mode_of(d), 0700u) << d;
  ASSERT_TRUE(p.Ensure()) << "existing directories are fine";

  // The directory taken is usable as a config home, so Resolve succeeds and the failure first
  // shows in Ensure.
  dir.write("taken/tessarune-desktop", "a file in Root's place");
  env.set("XDG_CONFIG_HOME", dir / "taken");
  auto r = Resolve().value().Ensure();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("paths: create " + dir / "taken/tessarune-desktop" + ": "))
      << r.error().message();
}

}  // namespace
}  // namespace tessarune::desktop::paths
