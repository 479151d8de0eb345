// The real window process, tessarune-desktop ui: its command line, and under a private Xvfb and
// bus a real WebKitGTK window against loopback servers that record what the window asks them for.
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/text.h"
#include "desktop/lock/lock.h"
#include "process/process.h"
#include "support/eventually.h"
#include "support/fake_openai.h"
#include "support/fake_programs.h"
#include "support/program_run.h"
#include "support/temp_dir.h"
#include "support/x11_input/x11_input.h"
#include "support/xvfb_session.h"

namespace tessarune::desktop {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeOpenAI;
using testing::FakePrograms;
using testing::TempDir;

// The launcher's folder under a private XDG_CONFIG_HOME, and the window process run in it.
class WindowProcess : public ::testing::Test {
 protected:
  // Starts from the test program's own environment, so DISPLAY and the session's bus address reach
  // the window process, and then overrides XDG_CONFIG_HOME so that its locks and log land under
  // dir_.
  std::map<std::string, std::string> env() const {
    auto env = process::environ_map();
    env["XDG_CONFIG_HOME"] = dir_ / "config";
    // Read by the sanitizer build only (see the file).
    env["LSAN_OPTIONS"] = "use_tls=0:print_suppressions=0:suppressions=" TESSARUNE_SOURCE_DIR
                          "/tests/desktop/ui/webkit_lsan.supp";
    return env;
  }
  std::string root() const { return dir_ / "config/tessarune-desktop"; }
  std::string log() const { return fs::read_file(root() + "/logs/ui.log").value_or(""); }
  // Splitting gives one piece more than the line has occurrences, so "more than times" means "at
  // least times occurrences": for times = 2 the log must split into three pieces. The log is read
  // afresh on each try, and one that does not exist yet reads as empty, which simply counts as not
  // logged.
  bool logged(std::string_view line, size_t times = 1) const {
    return eventually([&] { return text::split(log(), line).size() > times; }, 60s);
  }

  // Leaves the process running, unlike run(): the caller has to check the handle, end the window
  // and collect its status with exit_code.
  std::unique_ptr<process::Child> start(std::vector<std::string> args) const {
    args.insert(args.begin(), {DESKTOP_BIN, "ui"});
    return testing::StartProgram(std::move(args), env());
  }

  // Runs the window mode to its end; its exit status and standard error.
  std::pair<int, std::string> run(std::vector<std::string> args,
                                  std::map<std::string, std::string> extra = {}) const {
    args.insert(args.begin(), {DESKTOP_BIN, "ui"});
    auto e = env();
    for (auto& [k, v] : extra) {
      // An empty value removes the variable instead of setting it to nothing, so {"DISPLAY", ""}
      // gives the process an environment without DISPLAY.
      if (v.empty()) {
        e.erase(k);
      } else {
        e[k] = v;
      }
    }
    auto [code, err] = testing::RunProgram(std::move(args), std::move(e));
    return {code, err};
  }

  static int exit_code(process::Child& child) { return testing::ExitCode(child, 60s); }

  // The process catches SIGUSR1: its window listens for wake-ups.
  static bool listening(pid_t pid) {
    // The kernel shows the caught signals as a hexadecimal mask in which signal n is bit n - 1.
    // Where SIGUSR1 is 10, its bit is 9, so a mask of 200 means caught. The seven characters of
    // "SigCgt:" are cut off, and stoull skips the tab that follows.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("SigCgt:")) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGUSR1 - 1)) & 1;
    }
    // Also the answer for a process that has ended, since its status file cannot be opened and the
    // loop reads no line.
    return false;
  }

  // Writes the desktop's own lock, .lock, which is where a woken window looks up the port; the
  // window's lock is the separate .ui.lock. A failed write marks the test as failed but returns
  // only from this helper, so the caller runs on.
  void set_port(int64_t port) const {
    ASSERT_TRUE(lock::Write(root() + "/.lock", lock::Info{.PID = 1, .Port = port, .StartedAt = Time::now()}));
  }

  // Counts page loads only: requests for other paths, such as an icon the engine asks for by
  // itself, must not look like a load of the address.
  static size_t gets(const FakeOpenAI& server) {
    size_t n = 0;
    for (const auto& r : server.requests()) n += r.method == "GET" && r.path == "/";
    return n;
  }
  static void serve_pages(FakeOpenAI& server) {
    // The engine may send more requests than the one load a test waits for, so far more replies
    // are queued than the test needs.
    for (int i = 0; i < 20; ++i) {
      server.push(
          testing::FakeReply{.content_type = "text/html", .body = "<html><body>tessarune</body></html>"});
    }
  }

  // The test framework builds a new fixture for each test, so no lock or log line carries over
  // from one test to the next. That is what lets the tests look for a log line without first
  // clearing the log.
  TempDir dir_;
};

TEST_F(WindowProcess, RefusesAMissingAddress) {
  auto [code, err] = run({"--width", "10"});
  EXPECT_EQ(code, 2);
  EXPECT_EQ(err, "tessarune-desktop ui: --url is required\n");
  // The command line is refused without leaving a window lock behind, so a bad call cannot keep a
  // later window from opening.
  EXPECT_FALSE(fs::exists(root() + "/.ui.lock"));
}

TEST_F(WindowProcess, HelpAndUnknownFlagsAreCommandLineErrors) {
  // Asking for help ends with status 2 and prints to standard error, the same as a mistake on the
  // command line does.
  auto [help, usage] = run({"-h"});
  EXPECT_EQ(help, 2);
  EXPECT_TRUE(usage.starts_with("Usage of tessarune-desktop ui:\n")) << usage;
  for (const char* part : {"--url string\n", "the address the window loads", "--width int", "(default 1280)",
                           "--height int", "(default 860)", "--title string", "(default \"tessarune\")",
                           "--debug", "enable the webview developer tools", "--desktop-pid int",
                           "the pid of the desktop that asked for this window (0 = stand alone)"}) {
    EXPECT_TRUE(text::contains(usage, part)) << part;
  }
  // The address is valid here, so the unknown flag alone causes the refusal. The message names the
  // flag with one dash although it was given with two, and the usage text follows it.
  auto [bad, err] = run({"--url", "http://127.0.0.1:1/", "--foo"});
  EXPECT_EQ(bad, 2);
  EXPECT_TRUE(err.starts_with("flag provided but not defined: -foo\nUsage of tessarune-desktop ui:\n"))
      << err;
  auto [value, verr] = run({"--url", "http://127.0.0.1:1/", "--width", "wide"});
  EXPECT_EQ(value, 2);
  EXPECT_TRUE(verr.starts_with("invalid value \"wide\" for flag -width: parse error\n")) << verr;
}

TEST_F(WindowProcess, WithoutADisplayTheBrowserOpensTheAddress) {
  FakePrograms fake;
  fake.add("xdg-open");
  // PATH holds nothing but the fake's folder, so the xdg-open found is the fake one and no real
  // browser can start. Both display variables are removed, as either one could give the window a
  // display.
  auto [code, err] = run({"--url", "http://127.0.0.1:4100/"},
                         {{"PATH", fake.bin()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
  EXPECT_EQ(code, 0) << err;
  // The opener is a process of its own, so its call is waited for instead of being read at once
  // when the window process has ended.
  const auto calls = fake.wait_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, std::vector<std::string>{"http://127.0.0.1:4100/"});
  // The text stops after "webview: " because what follows is the toolkit's own reason, which the
  // test leaves open.
  EXPECT_TRUE(text::contains(log(), "ui: the window could not start, falling back to the browser: webview: "))
      << log();
  EXPECT_FALSE(fs::exists(root() + "/.ui.lock"));
}

TEST_F(WindowProcess, ADesktopThatIsGoneOpensNoWindow) {
  auto gone = process::Child::start(process::Spec{.argv = {"/bin/true"}});
  ASSERT_TRUE(gone);
  const pid_t pid = (*gone)->pid();
  // The wait reaps the child. Without it the process would stay as a zombie, and its pid would
  // still count as existing.
  ASSERT_TRUE((*gone)->wait(Context()));
  auto [code, err] = run({"--url", "http://127.0.0.1:4100/", "--desktop-pid", std::to_string(pid)});
  EXPECT_EQ(code, 0) << err;
  EXPECT_TRUE(text::contains(
      log(), "ui: the desktop " + std::to_string(pid) + " is already gone, not opening the window"));
}

TEST_F(WindowProcess, FollowsTheServerToANewPortAndClosesOnSigterm) {
  if (!testing::InXvfbSession()) return;
  FakeOpenAI first, second;
  serve_pages(first);
  serve_pages(second);
  // Port 0 is written before the window starts, so the first wake-up finds a lock that names no
  // port yet.
  set_port(0);

  auto window = start({"--url", first.url() + "/"});
  ASSERT_TRUE(window);
  ASSERT_TRUE(logged("ui: the window is up")) << log();
  ASSERT_TRUE(eventually([&] { return gets(first) >= 1; }, 60s)) << "the window loads its address";
  // The lock records the pid of the window that holds the folder. It is the reference for the
  // second start below, which must leave it unchanged.
  auto record = lock::Read(root() + "/.ui.lock");
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(record->PID, window->pid());

  // It runs with the same configuration folder and therefore meets the first window's lock.
  // Leaving is a success, not an error: status 0.
  auto [again, err] = run({"--url", second.url() + "/"});
  EXPECT_EQ(again, 0) << "a second window leaves at once: " << err;
  EXPECT_EQ(lock::Read(root() + "/.ui.lock")->PID, window->pid()) << "and leaves the first alone";

  // SIGUSR1 ends a process that does not catch it, so the signal may be sent only once the handler
  // is in place; the page can be loaded before that.
  ASSERT_TRUE(eventually([&] { return listening(window->pid()); }, 60s));
  // The baseline for the check after both wake-ups: had the port 0 wake-up reloaded the page, the
  // first server would count one more.
  const size_t first_gets = gets(first);
  ::kill(window->pid(), SIGUSR1);  // port 0: the desktop is still choosing one
  // The first wake-up must be logged before the second is sent. Pending signals of this kind do
  // not queue, so two sent back to back could arrive as one, and the second log line would not
  // come.
  ASSERT_TRUE(logged("ui: the window was asked to come to the front"));
  set_port(second.port());
  ::kill(window->pid(), SIGUSR1);
  ASSERT_TRUE(logged("ui: the window was asked to come to the front", 2));
  EXPECT_TRUE(eventually([&] { return gets(second) >= 1; }, 60s)) << "the wake-up loads the new port";
  EXPECT_EQ(gets(first), first_gets) << "the wake-up without a port left the page alone";

  // The signal goes to the whole process group, and the window is expected to turn it into an
  // orderly close: status 0, its lock removed and the closing line logged.
  window->signal_group(SIGTERM);
  EXPECT_EQ(exit_code(*window), 0);
  EXPECT_FALSE(fs::exists(root() + "/.ui.lock"));
  EXPECT_TRUE(text::contains(log(), "ui: the window is closed"));
}

// The web engine's processes (the window's own, its web and network processes) print nothing about
// the signal the engine suspends its threads with, and the window still takes its wake-ups.
TEST_F(WindowProcess, TheWebEngineKeepsQuietAboutItsSignal) {
  if (!testing::InXvfbSession()) return;
  FakeOpenAI server;
  serve_pages(server);
  std::vector<std::string> args{DESKTOP_BIN, "ui", "--url", server.url() + "/"};
  // Started directly and not through start(), because the test needs the raw standard error. Input
  // and output are null, while the error stream is left at its default and read back below.
  auto window = process::Child::start(
      process::Spec{.argv = args, .env = env(), .in = process::Stdio::null, .out = process::Stdio::null});
  ASSERT_TRUE(window) << window.error().message();
  ASSERT_TRUE(logged("ui: the window is up")) << log();
  ASSERT_TRUE(eventually([&] { return gets(server) >= 1; }, 60s)) << "the page was loaded";
  ASSERT_TRUE(eventually([&] { return listening((*window)->pid()); }, 60s));
  ::kill((*window)->pid(), SIGUSR1);
  ASSERT_TRUE(logged("ui: the window was asked to come to the front"));
  (*window)->signal_group(SIGTERM);
  auto status = (*window)->wait(Context());
  ASSERT_TRUE(status && status->exited() && status->code == 0);
  // Read until every process of the engine let go of the stream.
  auto [ctx, cancel] = with_timeout(Context(), 60s);
  std::string err;
  while (true) {
    auto piece = (*window)->read(process::Child::Pipe::err, ctx);
    // A failed read, the 60 second deadline included, and an empty piece, the end of the stream,
    // both end the loop. What was read up to then is still checked.
    if (!piece || piece->empty()) break;
    err += *piece;
  }
  EXPECT_FALSE(text::contains(err, "JSC_SIGNAL_FOR_GC")) << err;
  EXPECT_FALSE(text::contains(err, "Overriding existing handler")) << err;
}

// Clicks in the real window: a link with target=_blank and window.open go to the opener (the
// server's own files too), so does a link away from the server; a link within it stays.
TEST_F(WindowProcess, NewWindowsAndLinksAwayGoToTheOpener) {
  if (!testing::InXvfbSession()) return;
  FakePrograms fake;
  fake.add("xdg-open");
  FakeOpenAI server;
  // Four blocks of 150 pixels without margins fill the page from the top: 0 to 150, 150 to 300,
  // 300 to 450 and 450 to 600. Clicks at 75, 225, 375 and 525 hit their middles, so changing a
  // height or the order of the blocks means changing those numbers too.
  const std::string page =
      "<html><head><style>body{margin:0} a,button{display:block;width:100%;height:150px;margin:0;"
      "border:0}</style></head><body>"
      "<a target=\"_blank\" href=\"/files/report.txt\">report</a>"
      "<button onclick=\"window.open('/files/other.txt')\">other</button>"
      "<a href=\"http://127.0.0.2:4100/elsewhere\">elsewhere</a>"
      "<a href=\"/next\">next</a></body></html>";
  for (int i = 0; i < 20; ++i) server.push(testing::FakeReply{.content_type = "text/html", .body = page});
  auto e = env();
  // The fake's folder comes first, so its xdg-open is found before an installed one, while the
  // system's programs stay reachable.
  e["PATH"] = fake.bin() + ":/usr/bin:/bin";
  auto window = testing::StartProgram({DESKTOP_BIN, "ui", "--url", server.url() + "/"}, e);
  ASSERT_TRUE(window);
  ASSERT_TRUE(logged("ui: the window is up")) << log();
  ASSERT_TRUE(eventually([&] { return gets(server) >= 1; }, 60s));

  // A click that comes before the page is laid out does nothing: it is repeated until it shows.
  auto click_until = [&](int y, const std::function<bool()>& done) {
    // At most 30 clicks with up to 2 seconds of waiting after each, about a minute in all. A click
    // that cannot be delivered ends the attempt at once.
    for (int i = 0; i < 30; ++i) {
      if (!testing::ClickIn(window->pid(), 300, y)) return false;
      if (eventually(done, 2s)) return true;
    }
    return false;
  };
  auto opened = [&] {
    std::vector<std::string> urls;
    for (const auto& call : fake.calls()) urls.push_back(call.args.empty() ? "" : call.args[0]);
    return urls;
  };
  // Only the last address is compared, because a repeated click may open the same link twice. The
  // url is copied into the returned function: the argument is a temporary that is gone by the time
  // click_until calls it.
  auto last_opened_is = [&](const std::string& url) {
    return [&, url] { return !opened().empty() && opened().back() == url; };
  };
  EXPECT_TRUE(click_until(75, last_opened_is(server.url() + "/files/report.txt")))
      << "target=_blank: " << ::testing::PrintToString(opened());
  EXPECT_TRUE(click_until(225, last_opened_is(server.url() + "/files/other.txt")))
      << "window.open: " << ::testing::PrintToString(opened());
  EXPECT_TRUE(click_until(375, last_opened_is("http://127.0.0.2:4100/elsewhere")))
      << "a link away: " << ::testing::PrintToString(opened());
  // Taken once the three outside links are done, so that an unchanged count after the last click
  // shows the link within the server was not handed to the opener.
  const size_t sent = opened().size();
  auto next_loaded = [&] {
    for (const auto& r : server.requests()) {
      if (r.path == "/next") return true;
    }
    return false;
  };
  EXPECT_TRUE(click_until(525, next_loaded)) << "a link within the server loads in the window";
  EXPECT_EQ(opened().size(), sent) << "and reaches no opener";
  for (const auto& r : server.requests()) EXPECT_NE(r.path, "/files/report.txt") << "the window loads none";

  window->signal_group(SIGTERM);
  EXPECT_EQ(exit_code(*window), 0);
}

TEST_F(WindowProcess, ClosesWhenItsDesktopIsKilled) {
  if (!testing::InXvfbSession()) return;
  FakeOpenAI server;
  serve_pages(server);
  // A sleeping process plays the desktop: the window is only given its pid, and ten minutes is far
  // longer than the test needs.
  auto desktop =
      process::Child::start(process::Spec{.argv = {"/bin/sleep", "600"}, .in = process::Stdio::null});
  ASSERT_TRUE(desktop);
  auto window = start({"--url", server.url() + "/", "--desktop-pid", std::to_string((*desktop)->pid())});
  ASSERT_TRUE(window);
  ASSERT_TRUE(logged("ui: the window is up")) << log();

  // Reaping matters as much as killing: a zombie would keep the pid in existence, and the window
  // could take its desktop for alive.
  desktop->reset();  // SIGKILL, reaped
  // Nothing signals the window here. It has to notice the death by itself, and it still closes in
  // order, with status 0 and its lock removed.
  EXPECT_EQ(exit_code(*window), 0);
  EXPECT_TRUE(text::contains(log(), "ui: the desktop is gone, closing the window"));
  EXPECT_FALSE(fs::exists(root() + "/.ui.lock"));
}

}  // namespace
}  // namespace tessarune::desktop
