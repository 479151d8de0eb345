// The folder chooser with fake zenity and kdialog programs on a test PATH, and with fake runners
// for what no program can be made to do on cue.
#include "dirpick/dirpick.h"

#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "process/process.h"
#include "support/fake_choosers.h"

namespace tessarune::dirpick {
namespace {

using namespace std::chrono_literals;
using ::tessarune::testing::FakeChoosers;
using ::testing::ElementsAre;
using Strings = std::vector<std::string>;

// Joins pick to the real runner and the real PATH lookup, so a test controls it only through the
// programs FakeChoosers puts in place.
Result<std::string> pickOnPath(std::string_view start, Duration limit = kPickLimit) {
  return pick(Context(), start, execRunner, process::look_path, limit);
}

// The start folder is the last of zenity's four arguments. Any other number of arguments gives an
// empty string, which fails the comparison instead of reading past the end.
std::string zenityStart(const FakeChoosers& f) {
  const Strings args = f.args("zenity");
  return args.size() == 4 ? args[3] : "";
}

TEST(Pick, ZenityWithItsArgumentsAndACleanedAnswer) {
  FakeChoosers f;
  const std::string chosen = f.dir / "chosen";
  // The answer starts with a UTF-8 byte order mark and ends with a newline, and both have to go.
  // In the path, "//" becomes "/", "sub/.." cancels out and the last slash is dropped, which
  // leaves chosen/x.
  f.add("zenity", "printf '\\357\\273\\277%s\\n' '" + chosen + "//sub/../x/'");
  // Would show up as a failure with status 7 if it were run; with both programs installed, only
  // zenity may be asked.
  f.add("kdialog", "exit 7");
  EXPECT_EQ(pickOnPath(f.dir.path()).value_or("error"), chosen + "/x");
  EXPECT_THAT(f.args("zenity"),
              ElementsAre("--file-selection", "--directory", "--title=Choose the project directory",
                          "--filename=" + f.dir.path()));
  EXPECT_TRUE(f.args("kdialog").empty());
}

TEST(Pick, CancelFailureAndEmptyAnswers) {
  struct Case {
    std::string name, body, want;  // want: the chosen path, or the error's text
  };
  // Status 1 with nothing on standard error is a cancel, but with a message there it is a failure.
  // Other failures are explained by standard error, then standard output, then the status. With
  // status 0, standard error is ignored and a blank answer counts as nothing chosen.
  const std::vector<Case> cases = {
      {"cancel", "exit 1", "no directory was chosen"},
      {"cancel with a message", "echo 'Gtk-WARNING: no display' >&2; exit 1",
       "the folder chooser failed: Gtk-WARNING: no display"},
      {"nothing chosen", "printf '  \\n'", "no directory was chosen"},
      {"another status", "exit 3", "the folder chooser failed: exit status 3"},
      {"another status with output", "echo ' half '; exit 3", "the folder chooser failed: half"},
      {"stderr before stdout", "echo out; echo err >&2; exit 2", "the folder chooser failed: err"},
      {"success with stderr", "echo 'warning' >&2; echo /picked", "/picked"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeChoosers f;
    f.add("zenity", tc.body);
    auto r = pickOnPath("");
    EXPECT_EQ(r ? *r : r.error().message(), tc.want);
  }
  FakeChoosers f;
  f.add("zenity", "exit 1");
  auto cancelled = pickOnPath("");
  ASSERT_FALSE(cancelled.has_value());
  // Callers tell a cancel from a failure by the error's identity, so the matching text alone is
  // not enough.
  EXPECT_TRUE(is(cancelled.error(), ErrNoDirectory));
}

TEST(Pick, KdialogAloneGetsTheStartAsItsSecondArgument) {
  FakeChoosers f;
  f.add("kdialog", "echo /from/kdialog");
  EXPECT_EQ(pickOnPath(f.home()).value_or("error"), "/from/kdialog");
  EXPECT_THAT(f.args("kdialog"),
              ElementsAre("--getexistingdirectory", f.home(), "--title", "Choose the project directory"));
}

TEST(Pick, NoChooserInstalled) {
  FakeChoosers f;
  auto r = pickOnPath("");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), ErrNoChooser));
  EXPECT_EQ(r.error().message(), "this machine has no folder chooser");
}

// Whatever start is given, the program gets an absolute existing folder: a start that is a file
// or missing opens at home, and a relative one named like an option is made absolute.
TEST(Pick, TheStartFolderTheProgramGets) {
  FakeChoosers f;
  // Both choosers only cancel: the answer does not matter here, just the arguments they were
  // started with.
  f.add("zenity", "exit 1");
  f.add("kdialog", "exit 1");
  const std::string file = f.dir.write("plain.txt", "x");
  (void)fs::make_dirs(f.dir / "work/-x");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The relative start "-x" is resolved against the working directory, so the test moves to the
  // folder that holds work/-x.
  ASSERT_EQ(::chdir((f.dir / "work").c_str()), 0);
  struct Case {
    std::string start, want;
  };
  // Blanks around a start are trimmed before it is looked up. A file and a missing path both fall
  // back to home, so the chooser does not open in a file's parent folder.
  const std::vector<Case> cases = {
      {"", f.home()},
      {file, f.home()},
      {f.dir / "missing", f.home()},
      {"  " + f.dir.path() + "\t", f.dir.path()},
      {"-x", f.dir / "work/-x"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.start);
    (void)pickOnPath(tc.start);
    EXPECT_EQ(zenityStart(f), "--filename=" + tc.want);
  }
  // kdialog reads a bare "-x" as an option: it must get the absolute folder.
  ASSERT_EQ(::unlink((f.bin() + "/zenity").c_str()), 0);
  (void)pickOnPath("-x");
  EXPECT_THAT(f.args("kdialog"), ElementsAre("--getexistingdirectory", f.dir / "work/-x", "--title",
                                             "Choose the project directory"));
  // The working directory belongs to the whole process, so it is put back for the tests that run
  // after this one.
  ASSERT_EQ(::chdir(cwd), 0);
}

TEST(UsableStart, WithoutAHome) {
  FakeChoosers f;
  f.env.unset("HOME");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // With no home to fall back on, an empty start stays empty and a missing folder is kept, though
  // still trimmed, made absolute and freed of its last slash.
  EXPECT_EQ(usableStart(""), "");
  EXPECT_EQ(usableStart(" nowhere "), std::string(cwd) + "/nowhere");
  EXPECT_EQ(usableStart("/no/such/dir/"), "/no/such/dir");
}

// A chooser still open at the limit is killed with its whole process group; it ended by a signal,
// so the answer is a failure with the status -1.
TEST(Pick, AChooserOpenAtTheLimitIsKilledWithItsGroup) {
  FakeChoosers f;
  const std::string leader = f.dir / "leader";
  // The shell writes its own pid, which is also its group's id, and then waits for a sleep in the
  // background. Killing the shell alone would leave that sleep running, so the group check below
  // would still find it.
  f.add("zenity", "echo $$ > '" + leader + "'; /bin/sleep 300 & wait");
  auto r = pickOnPath("", 1s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "the folder chooser failed: exit status -1");
  const int pgid = std::stoi(f.dir.read("leader"));
  // Killed processes may take a moment to disappear, so the group is polled for up to 30 seconds:
  // 3000 rounds of 10 ms.
  for (int i = 0; i < 3000 && ::tessarune::testing::groupAlive(pgid); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(::tessarune::testing::groupAlive(pgid));
}

TEST(Pick, ARunnerThatFails) {
  const Lookup found = [](std::string_view name) {
    return std::optional<std::string>("/bin/" + std::string(name));
  };
  const Runner broken = [](const Context&, const std::string&, const Strings&,
                           const Strings&) -> Result<RunResult> {
    return failf("exec: \"zenity\": permission denied");
  };
  // With an hour still left, the runner's error is passed on unchanged and not taken for a chooser
  // that stayed open.
  auto r = pick(Context(), "", broken, found, 1h);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "exec: \"zenity\": permission denied");

  // One that fails after the limit passed: the chooser was given up on.
  std::string ran;
  // Blocks until the context it is given ends. The caller's Context() has no deadline, so only the
  // 20 ms limit set by pick can end it, and pick replaces the context's error with its own
  // message.
  const Runner stuck = [&](const Context& ctx, const std::string& program, const Strings&,
                           const Strings&) -> Result<RunResult> {
    ran = program;
    ctx.wait();
    return fail(context_error(ctx));
  };
  r = pick(Context(), "", stuck, found, 20ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "the folder chooser stayed open and was given up on");
  EXPECT_EQ(ran, "/bin/zenity");
}

TEST(ExecRunner, EnvironmentInputAndSignals) {
  ::tessarune::testing::TempDir dir;
  // The inner cat ends only when its input does, so "yes|" shows both that EXTRA arrived and that
  // standard input is empty. Status 4 comes back as part of a result, not as an error.
  auto r = execRunner(Context(), "/bin/sh", {"-c", "printf '%s|%s' \"$EXTRA\" \"$(/bin/cat)\"; exit 4"},
                      {"EXTRA=yes", "PATH=/usr/bin:/bin"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->out, "yes|");
  EXPECT_EQ(r->code, 4);
  auto killed = execRunner(Context(), "/bin/sh", {"-c", "echo gone >&2; kill -9 $$"}, {});
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->code, -1);
  // The output keeps its newline here; trimming is left to reason().
  EXPECT_EQ(killed->err, "gone\n");
  EXPECT_FALSE(execRunner(Context(), dir / "missing", {}, {}).has_value());
}

TEST(Reason, StderrThenStdoutThenTheStatus) {
  EXPECT_EQ(reason(" out ", "\n err \n", 2), "err");
  // Blank text counts as no text, so a standard error of a space and a tab gives way to standard
  // output.
  EXPECT_EQ(reason(" out ", " \t", 2), "out");
  EXPECT_EQ(reason("", "", -1), "exit status -1");
}

}  // namespace
}  // namespace tessarune::dirpick
