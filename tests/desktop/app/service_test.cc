// The start path in-process: which program and base directory, the first configuration tree, the
// server's start and what it announced; a busy start ignoring clicks and stopping at a quit.
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "base/fs.h"
#include "base/text.h"
#include "desktop/lock/lock.h"
#include "desktop/proc/pids.h"
#include "fixture.h"
#include "process/process.h"

namespace tessarune::desktop::app {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

using StartPath = AppTest;

// One application is asked again and again while the files change under it: resolveBinary() looks
// at the disk on each call and keeps no earlier answer. A managed program wins as soon as a plain
// file is there, a directory of that name does not count, and with both candidates gone the error
// names the managed path.
TEST_F(StartPath, ProgramIsTheManagedOneElseTheOneOnPath) {
  auto core = make();
  const std::string managed = root() + "/bin/tessarune";
  EXPECT_EQ(core->resolveBinary(), fake.bin() + "/tessarune") << "nothing managed yet";
  std::filesystem::create_directories(managed);
  EXPECT_EQ(core->resolveBinary(), fake.bin() + "/tessarune") << "a directory in its place";
  std::filesystem::remove(managed);
  dir.write("config/tessarune-desktop/bin/tessarune", "not even runnable");
  EXPECT_EQ(core->resolveBinary(), managed) << "the execute bit is not tested";
  std::filesystem::remove(managed);
  std::filesystem::remove(fake.bin() + "/tessarune");
  auto none = core->resolveBinary();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "tessarune not found: neither " + managed + " nor one on PATH");
}

// The order is the configured directory, then TESSARUNE_ROOT, then .tessarune under HOME, then a
// folder of the application's own. Each row drops the strongest source of the row before, so its
// result can only come from the next one down.
TEST_F(StartPath, BaseDirectoryPrecedence) {
  struct Case {
    std::string configured, env_root, home, want;
  };
  const std::vector<Case> cases{
      {"/srv/from-yaml", "/srv/from-env", "/home/u", "/srv/from-yaml"},
      {"", "/srv/from-env", "/home/u", "/srv/from-env"},
      {"", "", "/home/u", "/home/u/.tessarune"},
      {"", "", "", root() + "/tessarune"},
  };
  auto core = make();
  for (const Case& c : cases) {
    testing::ScopedEnv scoped;
    // An empty column means the variable is unset, not set to nothing. Every row settles both
    // variables itself, so the fixture's HOME does not show through.
    c.env_root.empty() ? scoped.unset("TESSARUNE_ROOT") : scoped.set("TESSARUNE_ROOT", c.env_root);
    c.home.empty() ? scoped.unset("HOME") : scoped.set("HOME", c.home);
    core->cfg.TessaruneRoot = c.configured;
    EXPECT_EQ(core->resolveBase(), c.want) << c.configured << "|" << c.env_root << "|" << c.home;
  }
}

TEST_F(StartPath, AnExistingAgentFileMeansInitIsNeverRun) {
  dir.write("home/.tessarune/configs/agents/main.md", "");  // and nothing else of a tree
  auto core = make();
  ASSERT_TRUE(core->startService(Context()));
  for (const auto& call : server.calls()) EXPECT_FALSE(call.argv.size() > 1 && call.argv[1] == "init");
  EXPECT_FALSE(logged("running init"));
  EXPECT_EQ(serves(server).size(), 1u);
}

TEST_F(StartPath, AFailedInitIsTheStartError) {
  // Only init fails; any other command goes on to the fake, so init is the one step that can end
  // this start. As the managed program it is taken before the one on PATH.
  install("#!/bin/sh\nif [ \"$1\" = init ]; then echo 'init: cannot write' >&2; exit 3; fi\nexec '" +
          testing::FakeTessarune::program() + "' \"$@\"\n");
  auto core = make();
  auto started = core->startService(Context());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "tessarune init failed: exit status 3");
  EXPECT_TRUE(logged("app: the configuration tree is missing, running init"));
  EXPECT_TRUE(logged("init: cannot write\n")) << "init's output goes into the log: " << log();
  EXPECT_TRUE(serves(server).empty());
}

// A server that announces another address than the one it was given still counts as ready.
TEST_F(StartPath, AnnouncementsThatDoNotMatchAreLogged) {
  testing::FakeTessarune other("other-url,exposure");
  auto core = make();
  ASSERT_TRUE(core->startService(Context()));
  const int port = core->Port();
  EXPECT_TRUE(
      eventually_logged(fmt::format("app: the server announced http://127.0.0.2:{} but the desktop "
                                    "opened 127.0.0.1:{}",
                                    port, port)))
      << log();
  EXPECT_TRUE(
      logged("app: the server is exposed: 2026-01-02 03:04:05.000006 fake_tessarune [Warn] [main] "
             "the server listens beyond the loopback"));
  EXPECT_TRUE(eventually_logged(" watches the desktop for the server ")) << "the watchdog is started";
}

// startup() hands back no result here, so the refusal is read where a user would meet it: the log,
// the view and a dialog. The run stops at the probe, before any server is started.
TEST_F(StartPath, AProgramWithoutTheRootFlagsIsRefused) {
  testing::FakeTessarune old("old-help");
  fake.add("zenity");
  auto core = make();
  core->startup();
  EXPECT_TRUE(
      logged("app: the service did not start: This tessarune is too old: it has no --config-root / "
             "--tessarune-root, so the desktop cannot start (capability probe: CONTRACT.md 1.2)"));
  EXPECT_EQ(view->states(), (std::vector<std::string>{"status.starting", "status.failed"}));
  auto calls = fake.wait_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, "zenity");
  EXPECT_EQ(calls[0].args.at(1), "--title=tessarune failed to start");
  EXPECT_EQ(calls[0].args.at(2),
            "--text=This tessarune is too old: it has no --config-root / --tessarune-root, "
            "so the desktop cannot start (capability probe: CONTRACT.md 1.2)\n\nLog: " +
                root() + "/logs/desktop.log");
  EXPECT_TRUE(serves(old).empty());
  EXPECT_FALSE(core->busy) << "the start gave the busy flag back";
}

// A start that waits for a server that never becomes ready.
class BusyStart : public AppTest {
 protected:
  explicit BusyStart(const std::string& switches = "no-config-version") : AppTest(switches) {}

  // Returns with startup() still running on its own thread. The busy flag is taken first, on the
  // calling thread, so it is held from before the other one starts. A failed ASSERT only leaves
  // this function, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void start_slow() {
    core = make(Options{.ReleaseAPI = "http://127.0.0.1:1", .ReleaseWeb = "http://127.0.0.1:1"});
    ASSERT_TRUE(core->beginBusy());
    startup = std::thread([c = core] { c->startup(); });
    ASSERT_TRUE(eventually([&] { return !server.lines("requests").empty(); })) << "the readiness wait runs";
  }
  // Destroying a joinable std::thread ends the process, so a test that returned early is still
  // joined here; quit() comes first because the start would otherwise go on waiting. A test that
  // joined by itself skips both.
  ~BusyStart() override {
    if (startup.joinable()) {
      core->quit();
      startup.join();
    }
  }

  std::shared_ptr<App::Core> core;
  std::thread startup;
};

// Each click, if it were not ignored, would leave a trace: a second state, another port or a
// signal to the server from the restart, an update text or a failed release check from the update,
// whose feed address is not expected to answer.
TEST_F(BusyStart, RestartAndUpdateClicksAreIgnored) {
  ASSERT_NO_FATAL_FAILURE(start_slow());
  const int port = core->Port();
  core->restart();
  core->updateTessarune(core->ctx);
  EXPECT_EQ(view->states(), std::vector<std::string>{"status.starting"});
  EXPECT_TRUE(view->updates().empty());
  EXPECT_EQ(core->Port(), port);
  EXPECT_TRUE(server.lines("signals").empty()) << "the server being started was not stopped";
  EXPECT_FALSE(logged("app: the release check failed"));
}

// Quitting ends the run context before it stops the service: the start stops at its next step
// instead of going on while the stop waits (here the 5 s a server that ignores SIGTERM gets) and
// starting another server after it.
class QuitDuringStart : public BusyStart {
 protected:
  // Both switches are needed: the first holds the start in its readiness wait, the second makes
  // the stop long enough for a start that went on to be noticed.
  QuitDuringStart() : BusyStart("no-config-version,ignore-term") {}
};

TEST_F(QuitDuringStart, TheStartStopsBeforeTheServerIsStopped) {
  ASSERT_NO_FATAL_FAILURE(start_slow());
  core->quit();
  startup.join();
  const std::string text = log();
  const size_t gave_up = text.find("app: attempt 1: context canceled");
  const size_t stopped = text.find("proc: the server was stopped");
  // npos is the largest size_t, so without these two checks a missing stop line would pass the
  // comparison below. Positions can be compared because later lines stand further on in the log.
  ASSERT_NE(gave_up, std::string::npos) << text;
  ASSERT_NE(stopped, std::string::npos) << text;
  EXPECT_LT(gave_up, stopped) << text;
  EXPECT_FALSE(logged("attempt 2"));
  EXPECT_TRUE(logged("app: the service did not start: context canceled"));
  EXPECT_EQ(serves(server).size(), 1u) << "no server started after the stop";
  EXPECT_FALSE(core->sup->Alive());
  EXPECT_EQ(view->states(), std::vector<std::string>{"status.starting"}) << "a quit is no failure to show";
  EXPECT_TRUE(fake.calls().empty()) << "no dialog, no window";
}

// A server that dies is shown within 5 s, with how it ended, and nothing after says it runs; the
// Restart row starts it again. No restart happens by itself.
TEST_F(StartPath, AServerThatDiesIsShownAndRestartBringsItBack) {
  auto core = make(Options{.ReleaseAPI = "http://127.0.0.1:1", .ReleaseWeb = "http://127.0.0.1:1"});
  fake.add("zenity");
  core->startup();
  const std::string first = core->addr();
  ASSERT_EQ(view->last_state(), "status.running " + first);
  const int pid = core->sup->PID();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return view->last_state() == "status.stopped (signal: killed)"; }, 5s))
      << view->last_state();
  EXPECT_TRUE(logged("app: the server ended by itself (signal: killed); Restart starts it again"));
  EXPECT_FALSE(core->sup->Alive());

  core->updateTessarune(core->ctx);  // the release feed does not answer
  const auto shown = view->states();
  EXPECT_EQ(shown.back(), "status.stopped (signal: killed)") << "a check does not make it run";
  // The last two states are the check and its end. The check is shown without an address because
  // no server runs, and afterwards the view returns to the stopped state with its reason.
  EXPECT_EQ(shown.at(shown.size() - 2), "state.checking") << "nor is the old address shown meanwhile";
  EXPECT_EQ(serves(server).size(), 1u) << "nothing restarted it by itself";

  core->restart();
  const std::string second = core->addr();
  EXPECT_EQ(view->last_state(), "status.running " + second);
  EXPECT_TRUE(core->sup->Alive());
  EXPECT_EQ(serves(server).size(), 2u);

  core->stopService();  // the desktop's own stop is no death to report
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(view->last_state(), "status.running " + second);
  // Two pieces mean one separator: the line from the kill is in the log once and the stop added no
  // second.
  EXPECT_EQ(text::split(log(), "ended by itself").size(), 2u);
}

// A .ui.lock left by a killed window whose pid another program has since.
TEST_F(StartPath, AStaleWindowLockIsNeverSignalled) {
  auto sleeper =
      process::Child::start(process::Spec{.argv = {"/bin/sleep", "600"}, .in = process::Stdio::null});
  ASSERT_TRUE(sleeper);
  const std::string ui_lock = root() + "/.ui.lock";
  // The pid belongs to a live process, so being alive is not enough to take it for the window.
  const lock::Info stale{.PID = (*sleeper)->pid(), .StartedAt = Time::now()};
  auto core = make();
  ASSERT_TRUE(lock::Write(ui_lock, stale));
  EXPECT_FALSE(core->wakeWindow());
  core->stopService();
  EXPECT_FALSE(fs::exists(ui_lock)) << "the stale lock is cleared";

  ASSERT_TRUE(lock::Write(ui_lock, stale));
  core->setPort(4100);
  core->openUI();
  auto opened = fake.wait_calls(1);
  ASSERT_EQ(opened.size(), 1u)
      << "a window process was started instead; without a display it opens the address";
  EXPECT_EQ(opened[0].args, std::vector<std::string>{"http://127.0.0.1:4100/"});
  EXPECT_TRUE(eventually_logged("app: the window process was started for http://127.0.0.1:4100/"));
  // sleep dies of SIGUSR1 and of SIGTERM: alive, it got neither.
  EXPECT_FALSE((*sleeper)->try_wait()) << "the sleep was signalled";
}

TEST_F(StartPath, TheProjectFolderOpensOnceTheBaseIsKnown) {
  auto core = make();
  core->openProject();
  ASSERT_TRUE(core->startService(Context()));
  EXPECT_TRUE(fake.calls().empty()) << "nothing before the base is known";
  core->openProject();
  const std::string project = base() + "/projects/default";
  auto calls = fake.wait_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, std::vector<std::string>{project});
  struct stat st {};
  ASSERT_EQ(::stat(project.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The switch has to reach three places: the view, the saved file, which is loaded afresh here, and
// the catalog in memory. It wins over the fixture's TESSARUNE_DESKTOP_LANG of en for the running
// application.
TEST_F(StartPath, ALanguageSwitchIsSavedAndShown) {
  auto core = make();
  core->setLanguage("zh");
  EXPECT_EQ(view->languages(), std::vector<std::string>{"zh"});
  EXPECT_EQ(config::Load(root() + "/desktop.yaml").config.Lang, "zh");
  EXPECT_EQ(core->catalog().lang(), "zh");
  EXPECT_TRUE(logged("app: the interface is now in zh"));
}

// The fake is on PATH from the beginning, yet the server's version stays unknown until a start has
// settled on a program.
TEST_F(StartPath, VersionsAreTheDesktopsAndTheServersOwn) {
  auto core = make();
  EXPECT_EQ(core->versions(), (std::pair<std::string, std::string>{"v0.2.6", "unknown"})) << "no program yet";
  ASSERT_TRUE(core->startService(Context()));
  EXPECT_EQ(core->versions(), (std::pair<std::string, std::string>{"v0.2.6", "v0.3.1"}));
}

// A program whose "version" hangs holds neither the version rows nor the update check.
TEST_F(StartPath, AVersionRunThatHangsGivesUnknown) {
  // exec turns the shell into the sleep, so the process started is the one that hangs and no child
  // of a shell stays behind. It hangs for any command, version among them, so the answer has to
  // come without its output.
  install("#!/bin/sh\nexec /bin/sleep 600\n");
  auto core = make();
  EXPECT_EQ(core->runningVersion(), "unknown");
}

}  // namespace
}  // namespace tessarune::desktop::app
