// The real tessarune-desktop in its tray mode, as a process: under a private bus and Xvfb with a
// tray host of the test's own for its life (first start, hand-over, restart from the menu,
// signals) and its failed starts; without a display for the hand-over to a running desktop and
// the exit statuses of the three modes.
#include <signal.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/text.h"
#include "desktop/lock/lock.h"
#include "desktop/proc/pids.h"
#include "process/process.h"
#include "support/eventually.h"
#include "support/fake_programs.h"
#include "support/fake_sni_watcher.h"
#include "support/fake_tessarune.h"
#include "support/program_run.h"
#include "support/temp_dir.h"
#include "support/x11_input/x11_input.h"
#include "support/xvfb_session.h"

namespace tessarune::desktop {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeCall;
using testing::FakePrograms;
using testing::FakeSniWatcher;
using testing::FakeTessarune;
using testing::TempDir;
using Strings = std::vector<std::string>;

// The arguments of a process, "" when it is gone.
Strings cmdline(int pid) {
  return text::split(fs::read_file("/proc/" + std::to_string(pid) + "/cmdline").value_or(""),
                     std::string(1, '\0'));
}

// Gone, or a zombie nobody reaped yet.
bool gone(int pid) {
  const std::string stat = fs::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  const size_t paren = stat.rfind(')');
  return !proc::Alive(pid) || stat.empty() ||
         (paren != std::string::npos && stat.substr(paren + 2, 1) == "Z");
}

bool has(const Strings& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The desktop's folders under a private XDG_CONFIG_HOME and HOME, the fake server as "tessarune"
// on its PATH beside fake dialogs and openers, English texts.
class Desktop : public ::testing::Test {
 protected:
  explicit Desktop(const std::string& switches = "") : server(switches) {
    std::filesystem::create_symlink(FakeTessarune::program(), fake.bin() + "/tessarune");
    fake.add("zenity");
    fake.add("xdg-open");
  }

  std::map<std::string, std::string> env() const {
    auto env = process::environ_map();  // carries the fake server's switches and record folder
    env["XDG_CONFIG_HOME"] = dir / "config";
    env["HOME"] = dir / "home";
    env["PATH"] = fake.bin() + ":/usr/bin:/bin";
    env["TESSARUNE_DESKTOP_LANG"] = "en";
    env.erase("TESSARUNE_ROOT");
    // Read by the sanitizer build only: the window process loads WebKitGTK (see the file).
    env["LSAN_OPTIONS"] = "use_tls=0:print_suppressions=0:suppressions=" TESSARUNE_SOURCE_DIR
                          "/tests/desktop/ui/webkit_lsan.supp";
    return env;
  }

  // Runs the program to its end.
  testing::Ended run(Strings args, std::map<std::string, std::string> extra = {}) const {
    args.insert(args.begin(), DESKTOP_BIN);
    auto e = env();
    for (auto& [k, v] : extra) e[k] = v;
    return testing::RunProgram(std::move(args), std::move(e));
  }

  std::string root() const { return dir / "config/tessarune-desktop"; }
  std::string base() const { return dir / "home/.tessarune"; }
  std::string log() const { return fs::read_file(root() + "/logs/desktop.log").value_or(""); }
  std::string ui_log() const { return fs::read_file(root() + "/logs/ui.log").value_or(""); }
  bool logged(std::string_view line, size_t times = 1) const {
    return eventually([&] { return text::split(log(), line).size() > times; }, 60s);
  }
  int lock_port() const {
    auto info = lock::Read(root() + "/.lock");
    return info ? static_cast<int>(info->Port) : 0;
  }
  int window_pid() const {
    auto info = lock::Read(root() + "/.ui.lock");
    return info ? static_cast<int>(info->PID) : 0;
  }

  std::vector<FakeCall> calls_of(const std::string& first) const {
    std::vector<FakeCall> out;
    for (auto& call : server.calls()) {
      if (call.argv.size() > 1 && call.argv[1] == first) out.push_back(call);
    }
    return out;
  }
  size_t pages() const {
    size_t n = 0;
    for (const auto& line : server.lines("requests")) n += line == "GET /";
    return n;
  }
  std::vector<FakePrograms::Call> calls_to(const std::string& program) const {
    std::vector<FakePrograms::Call> out;
    for (auto& call : fake.calls()) {
      if (call.program == program) out.push_back(call);
    }
    return out;
  }

  TempDir dir;
  FakePrograms fake;
  FakeTessarune server;
};

// The desktop's tray as its host sees it.
struct Host {
  FakeSniWatcher watcher;
  FakeSniWatcher::ItemAddress item;

  // The desktop started, once its tray item registered.
  std::unique_ptr<process::Child> start(std::map<std::string, std::string> env) {
    auto child = testing::StartProgram({DESKTOP_BIN}, std::move(env));
    auto found = watcher.WaitItem(60s);
    EXPECT_TRUE(found) << "the tray's item registers with its host";
    if (!child || !found) return nullptr;
    item = *found;
    return child;
  }
  bool title_is(const std::string& want) {
    return eventually([&] { return watcher.Property(item, "Title") == want; }, 60s);
  }
  int32_t row(const std::string& label) {
    int32_t id = -1;
    (void)eventually([&] {
      auto menu = watcher.Layout(item);
      for (const auto& r : menu ? menu->children : std::vector<FakeSniWatcher::MenuRow>{}) {
        if (r.label == label) id = r.id;
      }
      return id >= 0;
    });
    return id;
  }
  // Clicks the row until done shows: a click that comes while the row's watcher is not waiting
  // is dropped.
  bool click_until(const std::string& label, const std::function<bool()>& done) {
    const int32_t id = row(label);
    for (int i = 0; i < 30 && id >= 0; ++i) {
      if (!watcher.Click(item, id)) return false;
      if (eventually(done, 3s)) return true;
    }
    return false;
  }
};

TEST_F(Desktop, FirstStartHandOverRestartAndSignals) {
  if (!testing::InXvfbSession()) return;
  Host host;
  auto desktop = host.start(env());
  ASSERT_TRUE(desktop);
  ASSERT_TRUE(logged("app: the window process was started for http://127.0.0.1:")) << log();
  const int port = lock_port();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  EXPECT_TRUE(host.title_is("tessarune-desktop · " + addr + " · Running"));

  // init once, then the server with its arguments and environment.
  const std::string program = fake.bin() + "/tessarune", configs = base() + "/configs";
  auto inits = calls_of("init");
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_EQ(inits[0].argv, (Strings{program, "init", "--config-root", configs}));
  EXPECT_TRUE(has(inits[0].env, "TESSARUNE_ROOT=" + base()));
  for (const std::string& e : inits[0].env) EXPECT_FALSE(e.starts_with("TESSARUNE_LISTEN_ADDR=")) << e;
  auto serves = calls_of("--tessarune-root");
  ASSERT_EQ(serves.size(), 1u);
  EXPECT_EQ(serves[0].argv, (Strings{program, "--tessarune-root", base(), "--config-root", configs}));
  EXPECT_TRUE(has(serves[0].env, "TESSARUNE_ROOT=" + base()));
  EXPECT_TRUE(has(serves[0].env, "TESSARUNE_LISTEN_ADDR=" + addr));
  EXPECT_TRUE(has(serves[0].env, "PATH=" + fake.bin() + ":/usr/bin:/bin"));
  EXPECT_EQ(lock::Read(root() + "/.lock")->PID, desktop->pid());

  // The window on the server's address.
  ASSERT_TRUE(eventually([&] { return text::contains(ui_log(), "ui: the window is up"); }, 60s)) << ui_log();
  const int window = window_pid();
  EXPECT_EQ(cmdline(window), (Strings{DESKTOP_BIN, "ui", "--url", "http://" + addr + "/", "--desktop-pid",
                                      std::to_string(desktop->pid()), ""}));
  EXPECT_TRUE(eventually([&] { return pages() >= 1; }, 60s)) << "the window loads the front end";

  // A second launch wakes the window and opens nothing.
  EXPECT_EQ(run({}).code, 0);
  EXPECT_TRUE(
      eventually([&] { return text::contains(ui_log(), "ui: the window was asked to come to the front"); }));
  EXPECT_EQ(window_pid(), window);
  EXPECT_TRUE(calls_to("xdg-open").empty());

  // Restart from the menu: a new port, and a new window on it.
  const size_t before = pages();
  ASSERT_TRUE(host.click_until("Restart service", [&] { return lock_port() != port; }));
  ASSERT_TRUE(logged("app: the window process was started for http://127.0.0.1:", 2)) << log();
  const int moved = lock_port();
  const std::string moved_addr = "127.0.0.1:" + std::to_string(moved);
  EXPECT_TRUE(host.title_is("tessarune-desktop · " + moved_addr + " · Running"));
  EXPECT_EQ(calls_of("--tessarune-root").size(), 2u);
  EXPECT_EQ(calls_of("init").size(), 1u) << "the tree is there now";
  EXPECT_EQ(server.lines("signals"), Strings{"SIGTERM"}) << "the first server was stopped";
  ASSERT_TRUE(eventually([&] { return window_pid() != 0 && window_pid() != window; }, 60s));
  const int second = window_pid();
  EXPECT_TRUE(eventually([&] { return gone(window); })) << "the old window was closed";
  EXPECT_EQ(cmdline(second).at(3), "http://" + moved_addr + "/");
  EXPECT_TRUE(eventually([&] { return pages() > before; }, 60s))
      << "the window loads the new server's front end (the first one is gone)";

  // SIGUSR1 changes nothing: the desktop still serves its rows on the same port.
  ASSERT_EQ(::kill(desktop->pid(), SIGUSR1), 0);
  ASSERT_TRUE(host.click_until("Open logs", [&] { return !calls_to("xdg-open").empty(); }));
  EXPECT_EQ(calls_to("xdg-open")[0].args, Strings{root() + "/logs"});
  EXPECT_EQ(lock_port(), moved);
  EXPECT_FALSE(desktop->try_wait());

  // SIGTERM: server and window stopped, .lock gone, exit 0.
  ASSERT_EQ(::kill(desktop->pid(), SIGTERM), 0);
  EXPECT_EQ(testing::ExitCode(*desktop), 0);
  EXPECT_EQ(server.lines("signals"), (Strings{"SIGTERM", "SIGTERM"}));
  EXPECT_TRUE(eventually([&] { return gone(second); }));
  EXPECT_FALSE(fs::exists(root() + "/.lock"));
  EXPECT_FALSE(fs::exists(root() + "/.ui.lock"));
  EXPECT_TRUE(text::contains(log(), "app: the desktop is quitting"));
}

// A server killed under the desktop shows in the tray within 5 s, with how it ended; the Restart
// row brings it back.
TEST_F(Desktop, AKilledServerIsShownAndRestartBringsItBack) {
  if (!testing::InXvfbSession()) return;
  Host host;
  auto desktop = host.start(env());
  ASSERT_TRUE(desktop);
  ASSERT_TRUE(logged("app: the window process was started for http://127.0.0.1:")) << log();
  const std::string addr = "127.0.0.1:" + std::to_string(lock_port());
  ASSERT_TRUE(host.title_is("tessarune-desktop · " + addr + " · Running"));
  const auto serving = calls_of("--tessarune-root");
  ASSERT_EQ(serving.size(), 1u);

  ASSERT_EQ(::kill(serving[0].pid, SIGKILL), 0);
  EXPECT_TRUE(eventually(
      [&] {
        return host.watcher.Property(host.item, "Title") == "tessarune-desktop · Stopped · signal: killed";
      },
      5s))
      << host.watcher.Property(host.item, "Title").value_or("");
  EXPECT_TRUE(eventually([&] {
    auto menu = host.watcher.Layout(host.item);
    return menu && !menu->children.empty() && !menu->children[0].enabled;
  })) << "no address to open";

  ASSERT_TRUE(host.click_until("Restart service", [&] { return calls_of("--tessarune-root").size() == 2; }));
  const std::string moved = [&] {
    std::string a;
    (void)eventually(
        [&] {
          a = "127.0.0.1:" + std::to_string(lock_port());
          return host.watcher.Property(host.item, "Title") == "tessarune-desktop · " + a + " · Running";
        },
        60s);
    return a;
  }();
  EXPECT_EQ(host.watcher.Property(host.item, "Title"), "tessarune-desktop · " + moved + " · Running");
  EXPECT_TRUE(text::contains(log(), "app: the server ended by itself (signal: killed)"));

  // With a tray, a window the user closes leaves the desktop and its server running.
  // The window that the restart woke or started again.
  ASSERT_TRUE(eventually(
      [&] {
        return text::contains(ui_log(), "ui: the window is up") && window_pid() != 0 && !gone(window_pid());
      },
      60s))
      << ui_log();
  const int window = window_pid();
  ASSERT_TRUE(eventually(
      [&] {
        (void)testing::Close(window);
        return gone(window);
      },
      60s));
  EXPECT_FALSE(desktop->try_wait());
  EXPECT_EQ(host.watcher.Property(host.item, "Title"), "tessarune-desktop · " + moved + " · Running");
  EXPECT_FALSE(text::contains(ui_log(), "no tray shows the desktop"));

  ASSERT_EQ(::kill(desktop->pid(), SIGTERM), 0);
  EXPECT_EQ(testing::ExitCode(*desktop), 0);
}

// With no tray host on the bus there is no menu: closing the window, as a user does, ends the
// desktop, its server, the window process and the watchdog.
TEST_F(Desktop, WithoutATrayClosingTheWindowEndsEverything) {
  if (!testing::InXvfbSession()) return;
  auto desktop = testing::StartProgram({DESKTOP_BIN}, env());
  ASSERT_TRUE(desktop);
  ASSERT_TRUE(eventually([&] { return text::contains(ui_log(), "ui: the window is up"); }, 60s)) << ui_log();
  EXPECT_TRUE(
      text::contains(log(), "app: the tray is unavailable (no StatusNotifierWatcher on the session bus)"))
      << log();
  const int window = window_pid();
  ASSERT_GT(window, 0);
  ASSERT_TRUE(logged(" watches the desktop for the server ")) << log();
  const auto serving = calls_of("--tessarune-root");
  ASSERT_EQ(serving.size(), 1u);
  const std::string text = log();
  const size_t at = text.find("proc: the watchdog ");
  const int watchdog = std::atoi(text.c_str() + at + std::string("proc: the watchdog ").size());
  ASSERT_GT(watchdog, 0);
  for (int pid : {desktop->pid(), serving[0].pid, window, watchdog}) ASSERT_FALSE(gone(pid)) << pid;

  // The window may need a moment before it takes the request: it is sent until the window goes.
  ASSERT_TRUE(eventually(
      [&] {
        (void)testing::Close(window);
        return gone(window);
      },
      60s));
  EXPECT_EQ(testing::ExitCode(*desktop), 0);
  EXPECT_TRUE(
      text::contains(ui_log(), "ui: the window was closed and no tray shows the desktop: the desktop " +
                                   std::to_string(desktop->pid()) + " quits"))
      << ui_log();
  EXPECT_TRUE(text::contains(log(), "app: the desktop is quitting"));
  EXPECT_EQ(server.lines("signals"), Strings{"SIGTERM"}) << "the server was stopped";
  for (int pid : {serving[0].pid, window, watchdog})
    EXPECT_TRUE(eventually([&] { return gone(pid); })) << pid;
  EXPECT_FALSE(fs::exists(root() + "/.lock"));
}

class FailingDesktop : public Desktop {
 protected:
  FailingDesktop() : Desktop("exit-early") {}
};

TEST_F(FailingDesktop, ThreeFailedAttemptsAreShownWithTheLog) {
  if (!testing::InXvfbSession()) return;
  Host host;
  auto desktop = host.start(env());
  ASSERT_TRUE(desktop);
  ASSERT_TRUE(eventually([&] { return !calls_to("zenity").empty(); }, 90s)) << log();
  const auto dialog = calls_to("zenity")[0].args;
  EXPECT_EQ(dialog,
            (Strings{"--error", "--title=tessarune failed to start",
                     "--text=The service did not come up (tried 3 ports): health: the server process exited "
                     "before it became ready\n\nLog: " +
                         root() + "/logs/desktop.log"}));
  EXPECT_TRUE(host.title_is("tessarune-desktop · Failed to start"));
  EXPECT_EQ(calls_of("--tessarune-root").size(), 3u);
  for (const char* attempt : {"app: attempt 1: ", "app: attempt 2: ", "app: attempt 3: "}) {
    EXPECT_TRUE(text::contains(log(), attempt)) << attempt;
  }
  EXPECT_NE(lock_port(), 0) << "the record keeps the last attempt's port";
  ASSERT_EQ(::kill(desktop->pid(), SIGTERM), 0);
  EXPECT_EQ(testing::ExitCode(*desktop), 0);
}

// A second launch while another desktop holds the lock (the test holds it here) hands over and
// exits 0: to the window when one runs, else to the browser; before the first start attempt
// (port 0) it does nothing.
TEST_F(Desktop, HandsOverToTheRunningDesktop) {
  auto sleeper =
      process::Child::start(process::Spec{.argv = {"/bin/sleep", "600"}, .in = process::Stdio::null});
  ASSERT_TRUE(sleeper);
  struct Case {
    int port;
    bool stale_window;
    Strings opened;
  };
  for (const Case& c : {Case{0, false, {}}, Case{4100, false, {"http://127.0.0.1:4100/"}},
                        Case{4200, true, {"http://127.0.0.1:4200/"}}}) {
    SCOPED_TRACE(c.port);
    std::filesystem::create_directories(root());
    auto held =
        lock::Acquire(root() + "/.lock", lock::Info{.PID = 1, .Port = c.port, .StartedAt = Time::now()});
    ASSERT_TRUE(held) << held.error().message();
    if (c.stale_window) {
      // A window that was killed left its lock; its pid is a sleep's now.
      ASSERT_TRUE(
          lock::Write(root() + "/.ui.lock", lock::Info{.PID = (*sleeper)->pid(), .StartedAt = Time::now()}));
    }
    const size_t before = calls_to("xdg-open").size();
    const testing::Ended ended = run({});
    EXPECT_EQ(ended.code, 0) << ended.err;
    EXPECT_EQ(ended.err, "");
    // The opener is started and not awaited; a later case would count one that came late.
    std::vector<FakePrograms::Call> opened;
    (void)eventually([&] { return (opened = calls_to("xdg-open")).size() >= before + c.opened.size(); });
    EXPECT_EQ(opened.size() - before, c.opened.size());
    if (!c.opened.empty() && opened.size() > before) {
      EXPECT_EQ(opened.back().args, c.opened);
    }
    ASSERT_TRUE(held->Release());
  }
  EXPECT_TRUE(text::contains(log(), "app: another desktop already holds the lock, handing over"));
  // sleep dies of SIGUSR1: alive, it was never woken.
  EXPECT_FALSE((*sleeper)->try_wait());
  EXPECT_TRUE(calls_of("--tessarune-root").empty()) << "a second desktop starts no server";
}

TEST_F(Desktop, ExitStatusesOfTheThreeModes) {
  const std::string usage =
      "tessarune-desktop - the tray launcher for tessarune\n\nUsage:\n"
      "  tessarune-desktop              start the tray and the service\n"
      "  tessarune-desktop ui --url URL open the embedded window\n";
  auto gone_pid = process::Child::start(process::Spec{.argv = {"/bin/true"}});
  ASSERT_TRUE(gone_pid);
  ASSERT_TRUE((*gone_pid)->wait(Context()));
  const std::string dead = std::to_string((*gone_pid)->pid());
  // Another desktop holds the lock and has no port yet: the tray mode hands over and ends.
  std::filesystem::create_directories(root());
  auto held = lock::Acquire(root() + "/.lock", lock::Info{.PID = 1, .StartedAt = Time::now()});
  ASSERT_TRUE(held);
  const std::map<std::string, std::string> no_config_home{{"XDG_CONFIG_HOME", "/dev/null/config"},
                                                          {"XDG_CONFIG_DIRS", "/dev/null/dirs"}};
  struct Case {
    Strings args;
    int code;
    std::string err;  // standard error begins with it
    std::map<std::string, std::string> env = {};
  };
  const std::vector<Case> cases{
      {{"-h"}, 2, usage},
      {{"--help"}, 2, usage},
      {{"--foo"}, 2, "flag provided but not defined: -foo\n" + usage},
      {{}, 0, ""},
      {{"hello"}, 0, ""},  // a plain word is the tray mode too
      {{}, 1, "tessarune-desktop: paths: resolve the config home: ", no_config_home},
      {{"ui"}, 2, "tessarune-desktop ui: --url is required\n"},
      {{"ui", "--url", "http://127.0.0.1:1/", "--desktop-pid", dead}, 0, ""},
      {{"ui", "--url", "http://127.0.0.1:1/"}, 1, "tessarune-desktop ui: paths: ", no_config_home},
      {{"watch", "--desktop-pid", "1", "--service-pid", "1"}, 2, "tessarune-desktop watch: --desktop-pid"},
      {{"watch", "--desktop-pid", std::to_string(::getpid()), "--service-pid", dead, "--service-pgid", dead},
       0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text::join(c.args, " "));
    const testing::Ended ended = run(c.args, c.env);
    EXPECT_EQ(ended.code, c.code) << ended.err;
    EXPECT_TRUE(ended.err.starts_with(c.err)) << ended.err;
    if (c.code == 0 && c.args.empty()) {
      EXPECT_EQ(ended.err, "");
    }
  }
}

}  // namespace
}  // namespace tessarune::desktop
