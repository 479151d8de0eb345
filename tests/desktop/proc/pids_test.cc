/*
 * Tests the process helpers behind the watchdog, mostly on real children such as true and sleep.
 * Alive, Kill, SignalGroup and WaitExit work on a bare pid or group number, which the system may
 * give to another process later. IdentityOf therefore adds the process group and start time from
 * /proc, Observe compares them with the recorded ones, and Decide turns that observation into keep
 * watching, stop the server or leave it. Parsing and deciding are also tested on plain values,
 * without a process.
 */
#include "desktop/proc/pids.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "desktop/proc/watchdog.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace tessarune::desktop::proc {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

std::unique_ptr<process::Child> start(std::vector<std::string> argv) {
  auto child = process::Child::start(process::Spec{.argv = std::move(argv), .in = process::Stdio::null});
  EXPECT_TRUE(child.has_value()) << child.error().message();
  return std::move(*child);
}

// The pid of a process that has ended and been reaped.
int gone_pid() {
  // wait reaps the child, so no zombie is left that would still take signals under this pid.
  auto child = start({"true"});
  const int pid = child->pid();
  (void)child->wait(Context());
  return pid;
}

TEST(Alive, LiveDeadAndInvalid) {
  EXPECT_TRUE(Alive(::getpid()));
  // To kill(2), 0 means the caller's own group and -1 every process it may signal, so both must be
  // refused before a signal is tried.
  EXPECT_FALSE(Alive(0));
  EXPECT_FALSE(Alive(-1));
  EXPECT_FALSE(Alive(gone_pid()));
  EXPECT_TRUE(Alive(1)) << "a process we may not signal is alive";
}

// The state letter of a process in /proc/<pid>/stat; 0 when it cannot be read.
char state_of(int pid) {
  const std::string stat = fs::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  // The process name stands in parentheses and may contain some itself, so the last one marks its
  // end. The state follows after a blank: in "77 (sleep) S 1" it is the S, two places on.
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : 0;
}

// An ended process its parent has not reaped yet still takes signal 0; it is not alive.
TEST(Alive, AZombieIsNotAlive) {
  auto child = start({"true"});
  // The child may still be running just after start, so the test waits for state Z. It does not
  // call wait before the checks, as that would reap the zombie.
  ASSERT_TRUE(testing::eventually([&] { return state_of(child->pid()) == 'Z'; })) << "not reaped yet";
  EXPECT_EQ(::kill(child->pid(), 0), 0);
  EXPECT_FALSE(Alive(child->pid()));
  auto gone = WaitExit(child->pid());
  ASSERT_TRUE(gone.has_value());
  EXPECT_TRUE(gone->wait_for(5s)) << "its end is seen without the reap";
  (void)child->wait(Context());
}

TEST(Kill, SendsSigtermToThatProcess) {
  // Pids of 0 and below count as success with nothing sent. Passed on to kill(2), 0 would hit the
  // test's own group and -5 the group 5.
  EXPECT_TRUE(Kill(0));
  EXPECT_TRUE(Kill(-5));
  auto child = start({"sleep", "600"});
  ASSERT_TRUE(Kill(child->pid()));
  auto status = child->wait(Context());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGTERM);
  const int pid = gone_pid();
  auto failed = Kill(pid);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "proc: signal the process " + std::to_string(pid) + ": no such process");
}

TEST(SignalGroup, ReachesTheGroupAndRefusesInvalidOnes) {
  // The child leads its own group, so its pid is also the group number. The shell stays in wait
  // until the signal ends it.
  auto sh = start({"/bin/sh", "-c", "sleep 600 & wait"});
  ASSERT_TRUE(SignalGroup(sh->pid(), SIGKILL));
  auto status = sh->wait(Context());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGKILL);
  // Unlike Kill, SignalGroup reports these as errors. kill(2) takes a group as a negated number,
  // so 0 would mean the caller's own group and -3 would become the single process 3.
  for (int bad : {0, -3}) {
    auto r = SignalGroup(bad, SIGTERM);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "proc: the process group " + std::to_string(bad) + " is not valid");
  }
  const int pid = gone_pid();
  auto r = SignalGroup(pid, SIGTERM);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "proc: signal the process group " + std::to_string(pid) + ": no such process");
}

TEST(WaitExit, ClosesOnceThePidIsGone) {
  auto bad = WaitExit(0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "proc: wait for the process 0: the pid is not valid");
  auto child = start({"sleep", "600"});
  auto gone = WaitExit(child->pid());
  ASSERT_TRUE(gone.has_value());
  // wait_for gives false when the time runs out first, which is what a living process must lead
  // to.
  EXPECT_FALSE(gone->wait_for(300ms)) << "closed while the process lives";
  child->kill_group();
  (void)child->wait(Context());
  EXPECT_TRUE(gone->wait_for(30s));
}

TEST(IdentityOf, ReadsTheGroupAndStartTime) {
  auto child = start({"sleep", "600"});
  auto id = IdentityOf(child->pid());
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(id->PGID, child->pid()) << "every child leads its own group";
  ASSERT_FALSE(id->Start.empty());
  EXPECT_EQ(id->Start.find_first_not_of("0123456789"), std::string::npos) << id->Start;
  // The start time stays the same for the life of a process, so two reads must agree; the
  // comparison in Observe rests on this.
  EXPECT_EQ(IdentityOf(child->pid())->Start, id->Start);
  auto mine = IdentityOf(::getpid());
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(mine->PGID, ::getpgrp());
  EXPECT_FALSE(mine->Start.empty());
}

TEST(IdentityOf, AProcessNameWithParenthesesAndBlanks) {
  TempDir dir;
  // The kernel takes the process name from the file that is run, so the stat line holds "(x) (y)
  // z)". A parser stopping at the first closing parenthesis would take "(y)" for the state.
  const std::string odd = dir / "x) (y) z";
  std::filesystem::create_symlink("/bin/sleep", odd);
  auto child = start({odd, "600"});
  auto id = IdentityOf(child->pid());
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(id->PGID, child->pid());
}

TEST(IdentityOf, FailsForBadAndGonePids) {
  auto zero = IdentityOf(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "proc: the pid 0 is not valid");
  const int pid = gone_pid();
  auto gone = IdentityOf(pid);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with("proc: read the stat of " + std::to_string(pid) + ": "))
      << gone.error().message();
}

TEST(IdentityFromStat, ReadsAfterTheLastParenthesis) {
  // The fields of a real line after the name: state, ppid, pgrp, ..., start time twentieth.
  const std::string tail = " S 1 4321 4321 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654 1000 10";
  struct Case {
    std::string stat;
    std::string want;  // "" when it parses
    Identity id;
  };
  // In the second case the name is "a) (b) c", and the fields still begin after the last
  // parenthesis. The fourth line has four fields, so it ends long before the twentieth. In the
  // fifth, x is in third place, where the group belongs, and the appended tail supplies enough
  // fields for the start time not to be what fails.
  const Case cases[] = {
      {"77 (sleep)" + tail, "", {.PGID = 4321, .Start = "987654"}},
      {"77 (a) (b) c)" + tail, "", {.PGID = 4321, .Start = "987654"}},
      {"77 sleep S 1", "proc: the stat of 77 is not readable", {}},
      {"77 (sleep) S 1 4321 4321", "proc: the stat of 77 has 4 fields, no start time", {}},
      {"77 (sleep) S 1 x" + tail,
       "proc: the process group of 77 is not readable: \"x\" is not a decimal number",
       {}},
  };
  for (const Case& c : cases) {
    auto id = IdentityFromStat(77, c.stat);
    if (c.want.empty()) {
      ASSERT_TRUE(id.has_value()) << c.stat << ": " << id.error().message();
      EXPECT_EQ(*id, c.id) << c.stat;
    } else {
      ASSERT_FALSE(id) << c.stat;
      EXPECT_EQ(id.error().message(), c.want);
    }
  }
}

TEST(Decide, StopsOnlyAServerThatIsStillTheOneStarted) {
  struct Case {
    Observation o;
    Decision want;
  };
  // Nothing is done while the desktop lives, even if the server has ended. Once the desktop is
  // gone, the server is stopped in just one case: it is alive and its identity is both known and
  // matching. A mismatch means the pid may now belong to another process, and an unknown identity
  // cannot rule that out, so both lead to leave.
  const Case cases[] = {
      {{.DesktopGone = false, .ServiceAlive = true, .IdentityKnown = true, .IdentityMatches = true},
       Decision::keep_watching},
      {{.DesktopGone = false, .ServiceAlive = false}, Decision::keep_watching},
      {{.DesktopGone = true, .ServiceAlive = false, .IdentityKnown = true, .IdentityMatches = true},
       Decision::leave},
      {{.DesktopGone = true, .ServiceAlive = true, .IdentityKnown = true, .IdentityMatches = true},
       Decision::stop_server},
      {{.DesktopGone = true, .ServiceAlive = true, .IdentityKnown = true, .IdentityMatches = false},
       Decision::leave},
      {{.DesktopGone = true, .ServiceAlive = true, .IdentityKnown = false}, Decision::leave},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(Decide(cases[i].o), cases[i].want) << "row " << i;
}

TEST(Observe, ComparesStartTimeAndGroup) {
  auto child = start({"sleep", "600"});
  const Identity id = *IdentityOf(child->pid());
  // The second argument says whether the desktop is gone and comes back as DesktopGone; the rest
  // is read from the live process.
  const Observation same = Observe({.PID = child->pid(), .PGID = id.PGID, .Start = id.Start}, true);
  EXPECT_TRUE(same.DesktopGone && same.ServiceAlive && same.IdentityKnown && same.IdentityMatches);
  // An extra digit on the start time stands for a pid that was reused: the process is alive and
  // readable, but not the one recorded.
  const Observation later = Observe({.PID = child->pid(), .PGID = id.PGID, .Start = id.Start + "0"}, false);
  EXPECT_TRUE(later.ServiceAlive && later.IdentityKnown);
  EXPECT_FALSE(later.IdentityMatches || later.DesktopGone);
  // The start time is right here and the group is off by one, so one differing value is enough to
  // break the match.
  const Observation group = Observe({.PID = child->pid(), .PGID = id.PGID + 1, .Start = id.Start}, true);
  EXPECT_FALSE(group.IdentityMatches);
  // With the process gone there is nothing to read, so the identity is neither known nor matching.
  const Observation gone = Observe({.PID = gone_pid(), .PGID = 1, .Start = "1"}, true);
  EXPECT_FALSE(gone.ServiceAlive || gone.IdentityKnown || gone.IdentityMatches);
}

}  // namespace
}  // namespace tessarune::desktop::proc
