/*
 * Runs a fake server program under a Supervisor and checks what the supervisor reports about it
 * against what the child itself recorded. Each supervisor test builds its own fixture, so no test
 * depends on another having run. The usual path is to start on a free port, wait until the server
 * is ready, look at the pid, log or notice, then stop. The fake's records of calls, requests and
 * signals give a second view of each step, independent of the supervisor's own state. The last
 * test needs no process: it feeds text straight to the output reader.
 */
#include "desktop/proc/supervisor.h"

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "desktop/health/health.h"
#include "desktop/port/port.h"
#include "desktop/proc/pids.h"
#include "desktop/proc/pump.h"
#include "fixture.h"
#include "support/scoped_env.h"

namespace tessarune::desktop::proc {
namespace {

using testing::eventually;
using testing::FakeTessarune;
using testing::TempDir;

TEST(Supervisor, StartsTheServerWithItsArgumentsAndEnvironment) {
  testing::ScopedEnv env;
  // Set before the start, so the child's environment shows the three treatments: the listen
  // address is replaced, the config root is dropped and PATH is extended in front.
  env.set("TESSARUNE_LISTEN_ADDR", "0.0.0.0:1")
      .set("TESSARUNE_CONFIG_ROOT", "/old")
      .set("PATH", "/usr/bin:/bin");
  Fixture f;
  Supervisor sup(f.opts);
  EXPECT_FALSE(sup.Alive());
  EXPECT_EQ(sup.PID(), 0);
  const int port = f.start_ready(sup);
  EXPECT_TRUE(sup.Alive());
  EXPECT_GT(sup.PID(), 0);

  const auto calls = f.fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{f.opts.Bin, "--tessarune-root", f.opts.Base,
                                                     "--config-root", f.opts.ConfigRoot}));
  const auto& child_env = calls[0].env;
  // Counting to exactly one, rather than looking for a match, also fails when an entry appears
  // twice in the child's environment.
  auto has = [&](const std::string& e) { return std::ranges::count(child_env, e) == 1; };
  EXPECT_TRUE(has("TESSARUNE_LISTEN_ADDR=" + Fixture::addr(port)));
  EXPECT_TRUE(has("TESSARUNE_ROOT=" + f.opts.Base));
  EXPECT_TRUE(has("PATH=/opt/extra:/usr/bin:/bin"));
  EXPECT_TRUE(has("FAKE_TESSARUNE_RECORD=" + f.fake.record_dir())) << "other variables pass";
  for (const std::string& e : child_env) {
    EXPECT_FALSE(e.starts_with("TESSARUNE_CONFIG_ROOT=")) << e;
    EXPECT_FALSE(e.starts_with("TESSARUNE_LISTEN_ADDR=") &&
                 e != "TESSARUNE_LISTEN_ADDR=" + Fixture::addr(port))
        << e;
  }
  // Readiness is found by polling, so more requests may follow; the first is the one compared.
  EXPECT_EQ(f.fake.lines("requests").front(), "GET /v2/health");

  // The server's output lands in the log as it was written; the notice gets a line of its own.
  ASSERT_TRUE(eventually([&] { return !sup.Notice().ServingURL.empty(); }));
  EXPECT_TRUE(f.logged("proc: started " + f.opts.Bin + " on " + Fixture::addr(port) + "\n"));
  // The newline at the front of the expected text demands that the server's line begins a log
  // line, with no prefix put before it.
  EXPECT_TRUE(
      f.logged("\n2026-01-02 03:04:05.000006 fake_tessarune [Info] [main] the server serves on url=http://" +
               Fixture::addr(port) + "\n"));
  EXPECT_TRUE(f.logged(" notice: serving=\"http://" + Fixture::addr(port) + "\" exposure=false\n"));

  sup.Stop();
  EXPECT_FALSE(sup.Alive());
  EXPECT_EQ(sup.PID(), 0);
  // The whole list is compared, so a second recorded signal would fail here too.
  EXPECT_EQ(f.fake.lines("signals"), std::vector<std::string>{"SIGTERM"});
  EXPECT_TRUE(f.logged(" proc: the server was stopped\n"));
}

TEST(Supervisor, ReadsTheAnnouncements) {
  // Ends at the colon because the port is chosen at run time and appended below.
  const std::string exposure =
      "[main] the server listens beyond the loopback; anyone who can reach this port can drive the agent "
      "addr=0.0.0.0:";
  struct Case {
    const char* switches;
    std::string host;  // of the serving URL; "" for none
    bool exposed;
  };
  const Case cases[] = {
      {"exposure", "127.0.0.1", true},
      {"other-url", "127.0.0.2", false},
      // The line is cut inside "url=": no URL, whatever the server meant.
      {"split-url,exposure", "", true},
  };
  for (const Case& c : cases) {
    Running f(c.switches);
    Supervisor& sup = f.sup;
    const std::string p = std::to_string(f.port);
    // The exposure line follows the serving line on its stream: once it is read, so is the other.
    if (c.exposed) {
      ASSERT_TRUE(eventually([&] { return !sup.Notice().Exposure.empty(); })) << c.switches;
    } else {
      ASSERT_TRUE(eventually([&] { return !sup.Notice().ServingURL.empty(); })) << c.switches;
    }
    const output::Notice n = sup.Notice();
    EXPECT_EQ(n.ServingURL, c.host.empty() ? "" : "http://" + c.host + ":" + p) << c.switches;
    EXPECT_EQ(n.Exposure, c.exposed ? "2026-01-02 03:04:05.000006 fake_tessarune [Warn] " + exposure + p : "")
        << c.switches;
    sup.Stop();
  }
}

TEST(Supervisor, OneChildAtATime) {
  Running f;
  Supervisor& sup = f.sup;
  const int pid = sup.PID();
  // A free port is passed, so the refusal comes from the running child and not from an address in
  // use.
  auto again = sup.Start(*port::Free());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "proc: the server is already running");
  EXPECT_EQ(sup.PID(), pid);
  // Still one recorded call: the refused start launched no second program.
  EXPECT_EQ(f.fake.calls().size(), 1u);
  sup.Stop();
  f.start_ready(sup);
  EXPECT_NE(sup.PID(), pid);
  EXPECT_EQ(f.fake.calls().size(), 2u);
}

TEST(Supervisor, AChildThatEndsByItselfIsForgotten) {
  Fixture f("exit-early");
  Supervisor sup(f.opts);
  sup.Stop();  // never started
  ASSERT_TRUE(sup.Start(*port::Free()));
  // No Stop was called since the start, so the supervisor has to notice the end of the child
  // without being asked.
  ASSERT_TRUE(eventually([&] { return !sup.Alive(); }));
  EXPECT_EQ(sup.PID(), 0);
  sup.Stop();
  EXPECT_FALSE(f.logged("proc: the server was stopped")) << "nothing was signalled";
  // Its output is still copied for a moment after the end.
  EXPECT_TRUE(eventually([&] { return f.logged("tessarune failed"); })) << "the child's output is in the log";
  ASSERT_TRUE(sup.Start(*port::Free())) << "a supervisor whose child ended starts again";
  // Start returns before the new program has necessarily written its record, and this child is not
  // waited for until ready, hence the polling.
  EXPECT_TRUE(eventually([&] { return f.fake.calls().size() == 2; }));
}

// How a child ended is kept, and whether Stop asked for it: the application tells a crash from
// its own stop by it.
TEST(Supervisor, HowTheChildEndedIsKept) {
  Running f;
  Supervisor& sup = f.sup;
  EXPECT_FALSE(sup.LastExit()) << "while it runs";
  // Taken while the child runs, so that it stands for the end of this child.
  const Signal exited = sup.Exited();
  // The signal goes round the supervisor, which makes this an end it did not ask for: Stopped has
  // to stay false.
  ASSERT_EQ(::kill(sup.PID(), SIGKILL), 0);
  ASSERT_TRUE(exited.wait_for(std::chrono::seconds(30)));
  // Polled separately, so the test does not rely on the record being in place at the moment the
  // signal fires.
  ASSERT_TRUE(eventually([&] { return sup.LastExit().has_value(); }));
  EXPECT_EQ(sup.LastExit()->Status.text(), "signal: killed");
  EXPECT_FALSE(sup.LastExit()->Stopped);
  sup.Stop();
  EXPECT_FALSE(sup.LastExit()->Stopped) << "a Stop after the end changes nothing";

  f.start_ready(sup);
  // Starting again clears the record of the killed child; otherwise its old status could be taken
  // for that of the new one.
  EXPECT_FALSE(sup.LastExit()) << "a new child runs";
  sup.Stop();
  ASSERT_TRUE(sup.LastExit());
  EXPECT_TRUE(sup.LastExit()->Stopped);
  EXPECT_EQ(sup.LastExit()->Status.text(), "exit status 0") << "the fake ends on SIGTERM with 0";
}

TEST(Supervisor, AProgramThatCannotStart) {
  TempDir dir;
  // The temporary directory holds no such file, so launching the program itself fails.
  Fixture f("", dir / "missing");
  Supervisor sup(f.opts);
  // The second attempt shows that a failed start leaves no child behind in the supervisor: had it
  // done so, the message would be "already running" and the prefix check would fail.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto started = sup.Start(*port::Free());
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().message().starts_with("proc: start " + f.opts.Bin + ": "))
        << started.error().message();
    EXPECT_FALSE(sup.Alive());
  }
  EXPECT_FALSE(f.logged("proc: started"));
}

TEST(Supervisor, ReadinessEndsWhenTheChildExits) {
  Fixture f("exit-early");
  Supervisor sup(f.opts);
  const int port = *port::Free();
  ASSERT_TRUE(sup.Start(port));
  // The callback ties the wait to the child. Once it returns false the wait ends with an error of
  // its own, instead of going on until the timeout.
  auto ready = health::Default().Wait(Context(), Fixture::addr(port), [&] { return sup.Alive(); });
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().message(), "health: the server process exited before it became ready");
}

TEST(Supervisor, AServerWithoutConfigVersionIsNeverReady) {
  Fixture f("no-config-version");
  Supervisor sup(f.opts);
  const int port = *port::Free();
  ASSERT_TRUE(sup.Start(port));
  health::Checker checker = health::Default();
  // Probing every 20 ms within 2 s leaves room for many requests, so the count below can show that
  // an unsuitable answer is asked for again and does not end the wait.
  checker.Interval = std::chrono::milliseconds(20);
  checker.Timeout = std::chrono::seconds(2);
  auto ready = checker.Wait(Context(), Fixture::addr(port), [&] { return sup.Alive(); });
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().message(), "health: " + Fixture::addr(port) + " did not become ready within 2s");
  EXPECT_GT(f.fake.lines("requests").size(), 1u);
}

TEST(Supervisor, GoingAwayStopsItsChild) {
  Fixture f;
  int pid = 0;
  {
    // The supervisor lives in an inner scope, so its destructor runs before the checks; the pid is
    // kept outside because sup cannot be asked afterwards.
    Supervisor sup(f.opts);
    f.start_ready(sup);
    pid = sup.PID();
  }
  // This is the free function that looks up a pid, not the supervisor's method of the same name.
  EXPECT_FALSE(Alive(pid));
  EXPECT_EQ(f.fake.lines("signals"), std::vector<std::string>{"SIGTERM"});
}

// The one test that pays the full grace of a stop.
TEST(Supervisor, AChildThatIgnoresSigtermIsKilledAfterTheGrace) {
  Running f("ignore-term");
  Supervisor& sup = f.sup;
  const int pid = sup.PID();
  const auto begun = std::chrono::steady_clock::now();
  sup.Stop();
  // Just a lower bound is checked: how much longer the kill and the cleanup take depends on the
  // load of the machine.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, kStopGrace);
  EXPECT_FALSE(sup.Alive());
  EXPECT_FALSE(Alive(pid));
  // SIGKILL cannot be caught, so the fake has no chance to record the signal that really ended it.
  EXPECT_EQ(f.fake.lines("signals"), std::vector<std::string>{"SIGTERM"});
  EXPECT_TRUE(f.logged(" proc: the server was stopped\n"));
}

TEST(ReaderWriter, HandsOverEachLineOfAChunkAndNeverJoinsChunks) {
  auto reader = output::NewReader();
  // One chunk with four pieces: a URL line, an empty line, a line padded with spaces and a tail
  // without a newline. The padding is gone from the notice, and the empty line and the tail do not
  // disturb it.
  readerWriter(reader).Write("url=http://127.0.0.1:1\n\n  the server listens beyond the loopback \nlast");
  EXPECT_EQ(reader->Notice(), (output::Notice{.ServingURL = "http://127.0.0.1:1",
                                              .Exposure = "the server listens beyond the loopback"}));

  auto split = output::NewReader();
  const readerWriter rw(split);
  rw.Write("serves on ur");
  // Neither chunk holds "url=" by itself: the first ends in "ur" and the second begins with "l=".
  // The URL therefore stays empty.
  rw.Write("l=http://127.0.0.1:1\n");
  EXPECT_EQ(split->Notice().ServingURL, "");
}

}  // namespace
}  // namespace tessarune::desktop::proc
