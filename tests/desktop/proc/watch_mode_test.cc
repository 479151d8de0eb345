// The watch mode of the real tessarune-desktop program.
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "desktop/proc/pids.h"
#include "fixture.h"

namespace tessarune::desktop::proc {
namespace {

using testing::eventually;

// Runs the program with "watch" in front of args and waits for it to end. It suits argument lists
// that make the watch leave by itself; a watch that has to be signalled is started as a child
// instead.
process::Output watch(std::vector<std::string> args) {
  args.insert(args.begin(), {DESKTOP_PROGRAM, "watch"});
  auto out = process::run(Context(), process::Spec{.argv = std::move(args)});
  EXPECT_TRUE(out.has_value()) << out.error().message();
  return *out;
}

// Whether every thread of pid has sig blocked: the process's mask as /proc shows it.
bool blocked(int pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The mask is hexadecimal and signal n sits at bit n - 1: for SIGTERM, which is 15, a mask of
    // 4000 shifted right by 14 gives 1. The 7 is the length of "SigBlk:"; stoull skips the white
    // space after it.
    if (line.starts_with("SigBlk:")) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  }
  // Reached when the file cannot be read or has no such line, for example because the process is
  // gone. Callers that poll simply see "not blocked".
  return false;
}

TEST(WatchMode, CommandLineErrorsExitTwo) {
  const std::string required =
      "tessarune-desktop watch: --desktop-pid, --service-pid and --service-pgid are required\n";
  const std::string usage = "Usage of tessarune-desktop watch:\n";
  struct Case {
    std::vector<std::string> args;
    std::string err_starts;
  };
  // A pid of 0 counts as not given. Unknown and malformed flags are reported with one dash even
  // when typed with two, and asking for help also exits with 2.
  const Case cases[] = {
      {{}, required},
      {{"--desktop-pid", "1", "--service-pid", "2"}, required},
      {{"--desktop-pid", "0", "--service-pid", "2", "--service-pgid", "2"}, required},
      {{"--foo"}, "flag provided but not defined: -foo\n" + usage},
      {{"--grace", "soon"}, "invalid value \"soon\" for flag -grace: parse error\n" + usage},
      {{"-h"}, usage + "  --desktop-pid int\n        the pid of the desktop to watch\n"},
  };
  for (const Case& c : cases) {
    const process::Output out = watch(c.args);
    EXPECT_EQ(out.status.code, 2) << out.err;
    // Comparing the start leaves the rest of the usage text free to change.
    EXPECT_TRUE(out.err.starts_with(c.err_starts)) << out.err;
  }
  EXPECT_TRUE(text::contains(
      watch({"--help"}).err,
      "  --grace duration\n        how long the service gets to stop by itself (default 5s)\n"));
}

TEST(WatchMode, AWrongStartTokenLeavesWithoutASignal) {
  Running f;
  Supervisor& sup = f.sup;
  const std::string pid = std::to_string(sup.PID());
  // The desktop pid is the test's own, which stays alive, so the watch can leave just because of
  // the start token "1". The flags are mixed on purpose: one dash or two, with the value after "="
  // or as the next argument.
  const process::Output out =
      watch({"-desktop-pid=" + std::to_string(::getpid()), "--service-pid", pid, "--service-pgid",
             std::to_string(IdentityOf(sup.PID())->PGID), "--service-start", "1", "--grace=1s"});
  EXPECT_EQ(out.status.code, 0) << out.err;
  EXPECT_EQ(out.err, "watch: proc: the watchdog leaves: the pid " + pid + " belongs to another process\n");
  // The pid was right and the server really ran, yet a token that does not match is enough to keep
  // the watchdog's hands off it.
  EXPECT_TRUE(sup.Alive());
  EXPECT_TRUE(f.fake.lines("signals").empty());
}

TEST(WatchMode, SigtermEndsTheWatchAndSigusr1DoesNothing) {
  Running f;
  Supervisor& sup = f.sup;
  const Identity id = *IdentityOf(sup.PID());
  // Started without waiting, since the test has to signal the watch while it runs. The start token
  // is the real one, so the watch stays.
  auto child = process::Child::start(
      process::Spec{.argv = {DESKTOP_PROGRAM, "watch", "--desktop-pid", std::to_string(::getpid()),
                             "--service-pid", std::to_string(sup.PID()), "--service-pgid",
                             std::to_string(id.PGID), "--service-start", id.Start},
                    .in = process::Stdio::null});
  ASSERT_TRUE(child.has_value());
  const int pid = (*child)->pid();
  // A SIGTERM sent before the program has blocked it would end the process by default action, and
  // the status below would name a signal instead of an exit.
  ASSERT_TRUE(eventually([&] { return blocked(pid, SIGTERM); })) << "the watch never took its signals";
  EXPECT_TRUE(blocked(pid, SIGUSR1));
  // Were SIGUSR1 not blocked, it would end the process first: the lower signal is delivered first.
  ASSERT_EQ(::kill(pid, SIGUSR1), 0);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  std::string err;
  // Reads until an empty chunk marks the end of the stream or a read fails. Draining the pipe
  // before the wait keeps the child from blocking on a full one.
  for (auto chunk = (*child)->read(process::Child::Pipe::err, Context()); chunk && !chunk->empty();
       chunk = (*child)->read(process::Child::Pipe::err, Context())) {
    err += *chunk;
  }
  auto status = (*child)->wait(Context());
  ASSERT_TRUE(status.has_value());
  // Being told to end is reported as a failure, unlike leaving because of a wrong token, which
  // exits with 0.
  EXPECT_EQ(status->text(), "exit status 1");
  EXPECT_EQ(err, "tessarune-desktop watch: context canceled\n");
  EXPECT_TRUE(sup.Alive()) << "the server is left alone";
}

}  // namespace
}  // namespace tessarune::desktop::proc
