/*
 * Checks how Probe learns which root flags a program knows: it runs the program with --help and
 * searches the output. FakeTessarune serves the normal answers and records its calls, while small
 * shell scripts play programs that fail, hang or write to the wrong stream.
 */
#include "desktop/capability/capability.h"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "support/fake_tessarune.h"
#include "support/temp_dir.h"

namespace tessarune::desktop::capability {
namespace {

using testing::FakeTessarune;
using testing::TempDir;

// The execute bit is needed because Probe runs the path directly. The exit status is that of the
// last command in the body.
std::string script(const TempDir& dir, const std::string& body) {
  const std::string path = dir.write("prog", "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(Probe, ReadsTheRootFlagsFromTheHelpText) {
  struct Case {
    const char* switches;
    Capabilities want;
    bool usable;
  };
  // Without the TessaruneRoot flag the program is not usable, even though the other two flags are
  // present.
  const Case cases[] = {
      {"", {.ConfigRoot = true, .TessaruneRoot = true, .DefaultProjectRoot = true}, true},
      {"old-help", {.ConfigRoot = true, .TessaruneRoot = false, .DefaultProjectRoot = true}, false},
  };
  for (const Case& c : cases) {
    FakeTessarune fake(c.switches);
    auto caps = Probe(Context(), FakeTessarune::program());
    ASSERT_TRUE(caps.has_value()) << caps.error().message();
    EXPECT_EQ(caps->ConfigRoot, c.want.ConfigRoot) << c.switches;
    EXPECT_EQ(caps->TessaruneRoot, c.want.TessaruneRoot) << c.switches;
    EXPECT_EQ(caps->DefaultProjectRoot, c.want.DefaultProjectRoot) << c.switches;
    EXPECT_EQ(caps->Usable(), c.usable) << c.switches;
    // A new fake for each case keeps the count at one, which shows that a single run of --help
    // answers for all the flags.
    ASSERT_EQ(fake.calls().size(), 1u);
    EXPECT_EQ(fake.calls()[0].argv, (std::vector<std::string>{FakeTessarune::program(), "--help"}));
  }
}

TEST(Probe, OnlyStandardOutputCounts) {
  TempDir dir;
  // The second flag goes to standard error and must be ignored, or a flag named in an error
  // message would count as supported.
  const std::string prog = script(dir, "echo --config-root; echo --tessarune-root >&2");
  auto caps = Probe(Context(), prog);
  ASSERT_TRUE(caps.has_value()) << caps.error().message();
  EXPECT_TRUE(caps->ConfigRoot);
  EXPECT_FALSE(caps->TessaruneRoot);
}

TEST(Probe, FailsForAProgramThatDoesNotRunOrFails) {
  TempDir dir;
  const std::string missing = dir / "missing";
  // Prints both flags before failing, to show that the output of a failed run is not used.
  const std::string failing = script(dir, "echo --config-root --tessarune-root; exit 3");
  auto gone = Probe(Context(), missing);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with("capability: run " + missing + " --help: "))
      << gone.error().message();
  auto failed = Probe(Context(), failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "capability: run " + failing + " --help: exit status 3");
}

// A --help that never ends must not hold the caller: the probe has a limit of its own.
TEST(Probe, AProgramThatHangsFailsAtTheLimit) {
  TempDir dir;
  // With exec, sleep takes the place of the shell, so stopping the one process leaves no child
  // holding its output open.
  const std::string prog = script(dir, "exec sleep 600");
  auto hung = Probe(Context(), prog);
  ASSERT_FALSE(hung);
  EXPECT_TRUE(is(hung.error(), ErrDeadlineExceeded)) << hung.error().message();
  EXPECT_TRUE(hung.error().message().starts_with("capability: run " + prog + " --help: "));
}

TEST(Probe, EndsWithTheCallersContext) {
  TempDir dir;
  const std::string prog = script(dir, "exec sleep 600");
  auto [ctx, cancel] = with_cancel(Context());
  // The delay lets the probe get under way first, so the cancellation has to interrupt a running
  // program.
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  auto hung = Probe(ctx, prog);
  // Joined before the assertions: a failed ASSERT returns early, and destroying a thread that is
  // still joinable ends the whole test process.
  canceller.join();
  ASSERT_FALSE(hung);
  // ErrCanceled shows that the caller's cancellation ended the run and not the probe's own limit.
  EXPECT_TRUE(is(hung.error(), ErrCanceled)) << hung.error().message();
}

}  // namespace
}  // namespace tessarune::desktop::capability
