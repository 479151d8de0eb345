/*
 * Checks the watchdog, which stops a server once the desktop that owns it is gone. Most tests call
 * Watch inside the test process, often on a second thread, with the test's own pid or a sleeping
 * child as the desktop. They then compare the exact list of logged messages, since that shows
 * which way the watch ended. The last test uses real processes throughout: a helper starts the
 * server and the watchdog, is killed, and both orphans are reaped here for their exit status.
 */
#include "desktop/proc/watchdog.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <regex>

#include <gtest/gtest.h>

#include "desktop/proc/pids.h"
#include "fixture.h"

namespace tessarune::desktop::proc {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// The messages a watch logs.
struct Lines {
  // Guards lines: Watch may log from another thread while the test reads.
  std::mutex mu;
  std::vector<std::string> lines;
  // The returned function holds a pointer to this object, so the object has to outlive the Watch
  // it is given to.
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& m) {
      std::lock_guard lock(mu);
      lines.push_back(m);
    };
  }
  // Returns a copy made under the lock, so the caller can compare it without holding anything.
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// The running supervised server as the watchdog is told of it.
Service target_of(const Supervisor& sup) {
  // The identity is dereferenced unchecked, so the server must be running when this is called.
  // Tests that stop it later take the target first.
  const Identity id = *IdentityOf(sup.PID());
  return Service{.PID = sup.PID(), .PGID = id.PGID, .Start = id.Start};
}

// A process whose pid can play the desktop and be killed at will. Its 600 s are far longer than
// the waits in these tests, so it does not end by itself in the middle of one.
std::unique_ptr<process::Child> desktop_stand_in() {
  return std::move(
      *process::Child::start(process::Spec{.argv = {"sleep", "600"}, .in = process::Stdio::null}));
}

TEST(Watch, NeedsBothPids) {
  // Each case sets one of the two pids and leaves the other at its default.
  for (const WatchOptions& opts : {WatchOptions{.Target = {.PID = 5}}, WatchOptions{.DesktopPID = 5}}) {
    auto r = Watch(Context(), opts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "proc: the watchdog needs the desktop pid and the server pid");
  }
}

TEST(Watch, LeavesAServerWhosePidBelongsToAnotherProcess) {
  Running f;
  Supervisor& sup = f.sup;
  // An empty start token is treated like a wrong one: it does not mean that the check is skipped.
  for (const std::string start : {"", "1"}) {
    Service target = target_of(sup);
    target.Start = start;
    Lines log;
    // Called on the test's own thread with the test's own pid as the desktop. That desktop does
    // not go away, so the call returns because of the mismatch alone.
    ASSERT_TRUE(Watch(Context(), {.DesktopPID = ::getpid(), .Target = target, .Log = log.sink()}));
    EXPECT_EQ(log.get(), std::vector<std::string>{"proc: the watchdog leaves: the pid " +
                                                  std::to_string(sup.PID()) + " belongs to another process"});
  }
  EXPECT_TRUE(sup.Alive());
  EXPECT_TRUE(f.fake.lines("signals").empty());
}

TEST(Watch, LeavesOnceTheServerIsGone) {
  Running f;
  Supervisor& sup = f.sup;
  const Service target = target_of(sup);
  Lines log;
  // The lambda borrows target and log. The future is declared after them and is therefore
  // destroyed first, and its destructor waits for the thread, so the references stay valid even if
  // an assertion leaves the test early.
  auto watched = std::async(std::launch::async, [&] {
    return Watch(Context(), {.DesktopPID = ::getpid(), .Target = target, .Log = log.sink()});
  });
  // Nothing waits for the watch to begin, so the server may vanish before or after its first look;
  // the same message is expected in both cases.
  sup.Stop();
  ASSERT_TRUE(watched.get());
  EXPECT_EQ(log.get(), std::vector<std::string>{"proc: the watchdog leaves: the server " +
                                                std::to_string(target.PID) + " is gone"});
}

TEST(Watch, EndsWithTheContext) {
  Running f;
  Supervisor& sup = f.sup;
  auto [ctx, cancel] = with_cancel(Context());
  auto watched = std::async(std::launch::async,
                            [&] { return Watch(ctx, {.DesktopPID = ::getpid(), .Target = target_of(sup)}); });
  cancel();
  auto r = watched.get();
  ASSERT_FALSE(r);
  // Cancelling is the one ending of a started watch in these tests that comes back as an error;
  // the others return success.
  EXPECT_TRUE(is(r.error(), ErrCanceled));
  EXPECT_TRUE(sup.Alive()) << "the server is left alone";
}

TEST(Watch, StopsTheServerWhenTheDesktopIsGone) {
  struct Case {
    const char* switches;
    Duration grace;
    bool killed;
    Duration at_least;  // from the desktop's end to the watch's
  };
  // With 30 s of grace the obedient server stops on SIGTERM, so no kill is logged and no minimum
  // time applies. The one that ignores SIGTERM holds the watch for the whole grace, 300 ms or the
  // default 5 s, before it is killed.
  const Case cases[] = {
      {"", 30s, false, 0s},
      {"ignore-term", 300ms, true, 300ms},
      {"ignore-term", 0s, true, 5s},  // no grace given: 5 s
  };
  for (const Case& c : cases) {
    Running f(c.switches);
    Supervisor& sup = f.sup;
    const Service target = target_of(sup);
    auto desktop = desktop_stand_in();
    Lines log;
    auto watched = std::async(std::launch::async, [&] {
      return Watch(Context(),
                   {.DesktopPID = desktop->pid(), .Target = target, .Grace = c.grace, .Log = log.sink()});
    });
    desktop->kill_group();
    (void)desktop->wait(Context());
    const auto gone = std::chrono::steady_clock::now();
    ASSERT_TRUE(watched.get());
    EXPECT_GE(std::chrono::steady_clock::now() - gone, c.at_least) << c.switches;
    const std::string pid = std::to_string(target.PID);
    std::vector<std::string> want{"proc: the watchdog stops the server " + pid + ": the desktop is gone"};
    // The kill message follows the stop message: the watch asks first and uses force once the
    // grace has run out.
    if (c.killed) want.push_back("proc: the watchdog kills the server " + pid + ": it did not stop");
    EXPECT_EQ(log.get(), want) << c.switches;
    // The watch ended the server behind the supervisor's back, which may take a moment to notice.
    EXPECT_TRUE(eventually([&] { return !sup.Alive(); })) << c.switches;
    EXPECT_EQ(f.fake.lines("signals"), std::vector<std::string>{"SIGTERM"}) << c.switches;
  }
}

// Waits for a child that an ended desktop left to us (we are the subreaper) and gives its status.
std::optional<int> reap(int pid) {
  std::optional<int> status;
  const bool ended = eventually(
      [&] {
        int ws = 0;
        // With WNOHANG the call gives 0 while the child runs, and -1 while it is not yet ours
        // because its old parent has not died. Both mean: try again.
        if (::waitpid(pid, &ws, WNOHANG) != pid) return false;
        status = ws;
        return true;
      },
      std::chrono::seconds(60));
  // A process that did not end in time is killed so that it does not outlive the test; the empty
  // result still tells the caller that it had to be.
  if (!ended) ::kill(pid, SIGKILL);
  return status;
}

// A real desktop process starts the server and the real watchdog, then dies without a word.
// A desktop that died but was not reaped by its parent (a zombie) is gone for the watch.
TEST(Watch, ADesktopLeftAZombieIsGone) {
  Running f;
  const Service target = target_of(f.sup);
  auto desktop = desktop_stand_in();
  Lines log;
  auto [ctx, cancel] = with_cancel(Context());
  auto watched = std::async(std::launch::async, [&, c = ctx] {
    return Watch(c, {.DesktopPID = desktop->pid(), .Target = target, .Log = log.sink()});
  });
  // Without a wait the dead process stays in the process table, so a mere check that the pid
  // exists would still find it.
  ASSERT_EQ(::kill(desktop->pid(), SIGKILL), 0);  // and not reaped until the end of the test
  // Bounded, because a watch that takes the zombie for a live desktop would not return and get()
  // would block. After the cancel such a watch gives an error, which the check on get() reports.
  const bool ended = watched.wait_for(30s) == std::future_status::ready;
  cancel();  // a watch that missed it ends here
  EXPECT_TRUE(ended) << "the watch saw the desktop go";
  EXPECT_TRUE(watched.get());
  EXPECT_EQ(log.get(), std::vector<std::string>{"proc: the watchdog stops the server " +
                                                std::to_string(target.PID) + ": the desktop is gone"});
  EXPECT_TRUE(eventually([&] { return !f.sup.Alive(); }));
  (void)desktop->wait(Context());
}

TEST(Watchdog, StopsTheServerOfADesktopThatWasKilled) {
  // Makes this process the new parent of orphaned descendants. Without it, the server and the
  // watchdog would pass to another process when the helper dies, and waitpid could not collect
  // them.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Case {
    const char* switches;
    int signal;  // that ended the server; 0 for an exit
  };
  // A server that honours SIGTERM ends by its parent-death signal; one that ignores it needs the
  // watchdog, which must outlive the pipe of its standard error to the dead desktop.
  for (const Case& c : {Case{"", 0}, Case{"ignore-term", SIGKILL}}) {
    // A plain fixture without a server of its own: the helper is the one that starts it.
    Fixture f(c.switches);
    auto helper = process::Child::start(
        process::Spec{.argv = {DESKTOP_HELPER, testing::FakeTessarune::program(), f.opts.Base,
                               f.dir / "logs/desktop.log", DESKTOP_PROGRAM, "1s"},
                      .err = process::Stdio::inherit});
    ASSERT_TRUE(helper.has_value()) << helper.error().message();
    std::string said;
    // A line may arrive in several chunks, so they are joined until a newline is seen. If the
    // helper ends or the read fails first, the loop stops and the match below fails with what was
    // said.
    while (said.find('\n') == std::string::npos) {
      auto chunk = (*helper)->read(process::Child::Pipe::out, Context());
      if (!chunk || chunk->empty()) break;
      said += *chunk;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_search(said, m, std::regex(R"(ready (\d+))"))) << said << f.log_text();
    const int server = std::stoi(m[1]);
    // Kept in a variable because the match results point into the searched string, which has to
    // live as long as m is read.
    const std::string log = f.log_text();
    ASSERT_TRUE(std::regex_search(log, m,
                                  std::regex("proc: the watchdog (\\d+) watches the desktop for the server " +
                                             std::to_string(server) + "\n")))
        << log;
    const int watchdog = std::stoi(m[1]);
    // Both identities are read while the processes live. The group matters because the whole group
    // of the helper is killed next, and a watchdog inside it would die with the desktop it
    // watches.
    EXPECT_NE(IdentityOf(watchdog)->PGID, IdentityOf((*helper)->pid())->PGID) << "a group of its own";

    (*helper)->kill_group();
    (void)(*helper)->wait(Context());
    // Reaping the server first gives its raw status, from which the checks below tell an exit from
    // a death by signal.
    const auto server_status = reap(server);
    const auto watchdog_status = reap(watchdog);
    ASSERT_TRUE(server_status.has_value()) << c.switches << ": the server outlived its desktop";
    if (c.signal == 0) {
      EXPECT_TRUE(WIFEXITED(*server_status) && WEXITSTATUS(*server_status) == 0) << c.switches;
    } else {
      EXPECT_TRUE(WIFSIGNALED(*server_status) && WTERMSIG(*server_status) == c.signal) << c.switches;
    }
    // Just the first signal is compared: the parent-death signal and the watchdog can each deliver
    // a SIGTERM, so there may be more than one.
    EXPECT_EQ(f.fake.lines("signals").front(), "SIGTERM") << c.switches;
    ASSERT_TRUE(watchdog_status.has_value()) << c.switches << ": the watchdog did not end";
    EXPECT_TRUE(WIFEXITED(*watchdog_status) && WEXITSTATUS(*watchdog_status) == 0) << c.switches;
  }
}

}  // namespace
}  // namespace tessarune::desktop::proc
