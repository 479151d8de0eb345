// The window process's logic with a window of the test's own: defaults, the lock, wake-ups, the
// desktop watch and the fallback to the browser.
#include "desktop/ui/ui.h"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/text.h"
#include "desktop/lock/lock.h"
#include "process/process.h"
#include "support/eventually.h"
#include "support/fake_programs.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tessarune::desktop::ui {
namespace {

using testing::eventually;
using testing::FakePrograms;
using testing::ScopedEnv;
using testing::TempDir;

// What the test's window saw, shared with the test's thread.
struct Seen {
  // Guards the fields below, because ui::Run often works on a thread of its own. A test may read
  // them without the lock only once that run has returned.
  std::mutex mu;
  std::string title;
  int width = 0, height = 0;
  std::vector<std::string> navigations;
  bool destroyed = false;
  // Taken in the window's destructor, the only moment that can show whether the lock file outlives
  // the window.
  bool lock_there_when_destroyed = false;
  // Counts calls to the maker, so 0 proves that a run ended before it asked for a window.
  int made = 0;
  int dispatched = 0;  // calls the window ran in its thread
  std::function<void(const std::string&)> opener;

  std::vector<std::string> pages() {
    std::lock_guard lock(mu);
    return navigations;
  }
};

// A window whose loop runs dispatched calls on the thread that runs it, as the real one does.
class TestWindow final : public webview::Window {
 public:
  TestWindow(std::shared_ptr<Seen> seen, std::string lock_path)
      : seen_(std::move(seen)), lock_(std::move(lock_path)) {}
  ~TestWindow() override {
    std::lock_guard lock(seen_->mu);
    seen_->destroyed = true;
    seen_->lock_there_when_destroyed = fs::exists(lock_);
  }
  void SetTitle(std::string_view title) override {
    std::lock_guard lock(seen_->mu);
    seen_->title = title;
  }
  void SetSize(int width, int height) override {
    std::lock_guard lock(seen_->mu);
    seen_->width = width;
    seen_->height = height;
  }
  void Navigate(std::string_view url) override {
    std::lock_guard lock(seen_->mu);
    seen_->navigations.emplace_back(url);
  }
  void Run() override {
    // Holds the lock except while a call runs. Once ended_ is set the loop returns, even with
    // calls still queued, and those never run.
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return ended_ || !calls_.empty(); });
      if (ended_) return;
      auto fn = std::move(calls_.front());
      calls_.pop_front();
      // A dispatched call may itself use Dispatch or Terminate, which lock mu_; std::mutex is not
      // recursive, so keeping it here would deadlock.
      lock.unlock();
      fn();
      {
        // Counted after fn has returned, so a test that sees the number knows the effects of that
        // call are complete.
        std::lock_guard seen(seen_->mu);
        ++seen_->dispatched;
      }
      lock.lock();
    }
  }
  void Terminate() override {
    std::lock_guard lock(mu_);
    // Stays set, so a Terminate that comes before Run makes Run return at once instead of waiting
    // forever.
    ended_ = true;
    cv_.notify_all();
  }
  void Dispatch(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(fn));
    cv_.notify_all();
  }
  void SetOpener(std::function<void(const std::string& url)> open) override {
    std::lock_guard lock(seen_->mu);
    seen_->opener = std::move(open);
  }

 private:
  std::shared_ptr<Seen> seen_;
  std::string lock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> calls_;
  bool ended_ = false;
};

// A function of its own rather than SIG_IGN, so that listening() can tell this handler from the
// listener's by its address. With the default action SIGUSR1 would end the test process.
void do_nothing(int) {}

class Window : public ::testing::Test {
 protected:
  Window() {
    ::signal(SIGUSR1, do_nothing);  // as the window mode has it
    opts_.URL = "http://127.0.0.1:4100/";
    opts_.LockPath = dir_ / "cfg/.ui.lock";
    opts_.PortFile = dir_ / "cfg/.lock";
    opts_.Log = logging::New(dir_ / "cfg/logs/ui.log").value();
  }
  // Signal handlers belong to the whole process, so the fixture puts the default back for the
  // tests that follow.
  ~Window() override { ::signal(SIGUSR1, SIG_DFL); }

  // Copies the lock path when it is called, so a test that changes opts_.LockPath has to do so
  // before asking for the maker.
  webview::Maker maker() {
    return [seen = seen_, lock = opts_.LockPath](bool) -> Result<std::unique_ptr<webview::Window>> {
      {
        std::lock_guard l(seen->mu);
        ++seen->made;
      }
      return std::make_unique<TestWindow>(seen, lock);
    };
  }
  static webview::Maker failing() {
    return [](bool) -> Result<std::unique_ptr<webview::Window>> { return failf("webview: no display here"); };
  }

  // A log that cannot be read counts as empty, which lets logged() poll before the first line is
  // written.
  std::string log() { return fs::read_file(dir_ / "cfg/logs/ui.log").value_or(""); }
  bool logged(std::string_view line) {
    return eventually([&] { return text::contains(log(), line); });
  }
  void set_port(int64_t port) {
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(lock::Write(opts_.PortFile, lock::Info{.PID = 1, .Port = port, .StartedAt = Time::now()}));
  }
  // Wake-ups count once the window listens: the signal has the listener's handler.
  static bool listening() {
    struct sigaction now {};
    ::sigaction(SIGUSR1, nullptr, &now);
    return now.sa_handler != do_nothing;
  }

  // Declared first and so destroyed last: the options with their log go before the directory they
  // write to.
  TempDir dir_;
  Options opts_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

TEST_F(Window, AnEmptyAddressIsRefused) {
  opts_.URL.clear();
  auto r = ui::Run(Context(), opts_, maker());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ui: the address is empty");
  EXPECT_EQ(seen_->made, 0);
}

TEST_F(Window, OpensWithTheDefaultsAndClosesWhenTheContextEnds) {
  // Zero and a negative size both count as not set, and the window gets 1280 by 860.
  opts_.Width = 0;
  opts_.Height = -3;
  auto [ctx, cancel] = with_cancel(Context());
  auto run = std::async(std::launch::async, [&, c = ctx] { return ui::Run(c, opts_, maker()); });
  ASSERT_TRUE(logged("ui: the window is up"));
  auto held = lock::Read(opts_.LockPath);
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(held->PID, ::getpid());
  EXPECT_EQ(held->Port, 0);

  cancel();
  EXPECT_TRUE(run.get());
  std::lock_guard lock(seen_->mu);
  EXPECT_EQ(seen_->title, "tessarune");
  EXPECT_EQ(seen_->width, 1280);
  EXPECT_EQ(seen_->height, 860);
  EXPECT_EQ(seen_->navigations, std::vector<std::string>{"http://127.0.0.1:4100/"});
  EXPECT_TRUE(seen_->destroyed);
  EXPECT_TRUE(seen_->lock_there_when_destroyed) << "the window goes before the lock";
  EXPECT_FALSE(fs::exists(opts_.LockPath));
  EXPECT_TRUE(text::contains(log(), "ui: the window is closed"));
}

TEST_F(Window, AWakeUpLoadsTheServersCurrentPort) {
  opts_.Title = "mine";
  opts_.Width = 800;
  auto [ctx, cancel] = with_cancel(Context());
  auto run = std::async(std::launch::async, [&, c = ctx] { return ui::Run(c, opts_, maker()); });
  ASSERT_TRUE(logged("ui: the window is up"));
  // The log line alone does not show that the handler is in place. A signal sent too early would
  // land in do_nothing and the wake-up would be lost.
  ASSERT_TRUE(eventually(listening));

  ::kill(::getpid(), SIGUSR1);  // no record yet
  ASSERT_TRUE(logged("ui: the window was asked to come to the front"));
  set_port(0);  // the desktop is still choosing a port
  ::kill(::getpid(), SIGUSR1);
  // Splitting gives one part more than there are matches, so 3 parts mean that two wake-ups were
  // logged.
  ASSERT_TRUE(eventually([&] { return text::split(log(), "asked to come to the front").size() == 3; }));
  // The window reads the port when it runs the call: the second one must have run before the
  // port is set.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(seen_->mu);
    return seen_->dispatched == 2;
  }));
  set_port(4242);
  ::kill(::getpid(), SIGUSR1);
  ASSERT_TRUE(eventually([&] { return seen_->pages().size() == 2; }));
  EXPECT_EQ(seen_->pages(), (std::vector<std::string>{"http://127.0.0.1:4100/", "http://127.0.0.1:4242/"}))
      << "the wake-ups without a port left the page alone";

  cancel();
  EXPECT_TRUE(run.get());
  // The run has to put back the handler it found, not the default one, or a late wake-up would
  // kill the process.
  EXPECT_FALSE(listening()) << "after the window, SIGUSR1 does nothing again";
  EXPECT_EQ(seen_->title, "mine");
  EXPECT_EQ(seen_->width, 800);
  // Each size falls back by itself: the width of 800 is kept while the unset height becomes 860.
  EXPECT_EQ(seen_->height, 860);
}

TEST_F(Window, CurrentURLComesFromThePortRecord) {
  EXPECT_EQ(Options{}.CurrentURL(), "") << "no port file";
  EXPECT_EQ(opts_.CurrentURL(), "") << "a port file that does not exist";
  dir_.write("cfg/.lock", "not json");
  EXPECT_EQ(opts_.CurrentURL(), "");
  dir_.write("cfg/.lock", R"({"pid":9,"port":0,"started_at":"2026-01-02T03:04:05Z"})");
  EXPECT_EQ(opts_.CurrentURL(), "");
  // Unknown keys are tolerated, and of the record only the port ends up in the address.
  dir_.write("cfg/.lock", R"({"pid":9,"port":51234,"started_at":"2026-01-02T03:04:05Z","extra":true})");
  EXPECT_EQ(opts_.CurrentURL(), "http://127.0.0.1:51234/");
}

TEST_F(Window, ASecondWindowLeavesAtOnce) {
  // Keeps the lock held until the test ends. The made-up pid 77 would be replaced by this
  // process's own if the second run wrote its record. Finding the lock taken counts as success,
  // unlike a lock that cannot be opened.
  auto first = lock::Acquire(opts_.LockPath, lock::Info{.PID = 77, .Port = 0, .StartedAt = Time::now()});
  ASSERT_TRUE(first);
  EXPECT_TRUE(ui::Run(Context(), opts_, maker()));
  EXPECT_EQ(seen_->made, 0);
  EXPECT_EQ(lock::Read(opts_.LockPath)->PID, 77) << "the first window's record is untouched";
  EXPECT_EQ(log(), "") << "nothing shown, nothing logged";
}

TEST_F(Window, ALockThatCannotBeTakenIsAnError) {
  // A plain file where a directory is needed makes the open fail whatever rights the test runs
  // with.
  dir_.write("cfg/file", "");
  opts_.LockPath = dir_ / "cfg/file/.ui.lock";
  auto r = ui::Run(Context(), opts_, maker());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("lock: open " + opts_.LockPath + ": ")) << r.error().message();
  EXPECT_EQ(seen_->made, 0);
}

// A process whose pid plays the desktop. It sleeps far longer than a test takes, and resetting the
// returned pointer ends it.
std::unique_ptr<process::Child> stand_in_desktop() {
  auto child =
      process::Child::start(process::Spec{.argv = {"/bin/sleep", "600"}, .in = process::Stdio::null});
  EXPECT_TRUE(child);
  return child ? std::move(*child) : nullptr;
}

TEST_F(Window, ADesktopAlreadyGoneOpensNothing) {
  auto desktop = stand_in_desktop();
  opts_.DesktopPID = desktop->pid();
  // Reaping matters: a child that was only killed would still hold its pid in the process table.
  desktop.reset();  // killed and reaped
  EXPECT_TRUE(ui::Run(Context(), opts_, maker()));
  EXPECT_EQ(seen_->made, 0);
  EXPECT_FALSE(fs::exists(opts_.LockPath));
  EXPECT_TRUE(text::contains(log(), "ui: the desktop " + std::to_string(opts_.DesktopPID) +
                                        " is already gone, not opening the window"));
}

TEST_F(Window, TheWindowClosesWhenTheDesktopGoes) {
  auto desktop = stand_in_desktop();
  opts_.DesktopPID = desktop->pid();
  // This context is never cancelled, so the run can return only because the desktop ended.
  auto run = std::async(std::launch::async, [&] { return ui::Run(Context(), opts_, maker()); });
  ASSERT_TRUE(logged("ui: the window is up"));
  desktop.reset();
  EXPECT_TRUE(run.get());
  EXPECT_TRUE(text::contains(log(), "ui: the desktop is gone, closing the window"));
  EXPECT_FALSE(fs::exists(opts_.LockPath));
}

TEST_F(Window, WithoutAWindowTheBrowserOpensTheAddress) {
  FakePrograms fake;
  fake.add("xdg-open");
  ScopedEnv env;
  // PATH holds just the fake directory, so the call is recorded and no real browser starts.
  env.set("PATH", fake.bin());
  EXPECT_TRUE(ui::Run(Context(), opts_, failing()));
  const auto calls = fake.wait_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, std::vector<std::string>{"http://127.0.0.1:4100/"});
  EXPECT_TRUE(text::contains(
      log(), "ui: the window could not start, falling back to the browser: webview: no display here"));
  EXPECT_FALSE(fs::exists(opts_.LockPath));
}

// What the page sends elsewhere (a new window, a link away from the server) reaches the opener.
TEST_F(Window, TheWindowsOpenerIsTheBrowser) {
  FakePrograms fake;
  fake.add("xdg-open");
  ScopedEnv env;
  env.set("PATH", fake.bin());
  auto [ctx, cancel] = with_cancel(Context());
  // The future from std::async waits in its destructor until the run has returned, so something
  // must cancel the context first on every way out.
  auto run = std::async(std::launch::async, [&, c = ctx] { return ui::Run(c, opts_, maker()); });
  // Declared after the run, so a failed assertion ends the window before the run is waited for.
  const struct EndRun {
    CancelFunc cancel;
    // When the test passes this is the second cancel, after the explicit one, so cancelling twice
    // has to be harmless.
    ~EndRun() { cancel(); }
  } end_run{cancel};
  ASSERT_TRUE(logged("ui: the window is up"));
  std::function<void(const std::string&)> opener;
  {
    std::lock_guard lock(seen_->mu);
    opener = seen_->opener;
  }
  ASSERT_TRUE(opener) << "the window was given an opener";
  opener("http://127.0.0.1:4100/files/report.txt");
  auto calls = fake.wait_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, std::vector<std::string>{"http://127.0.0.1:4100/files/report.txt"});
  // The check goes by scheme, whatever its case: "FILE:/x" is refused just as "MAILTO:" below is
  // accepted.
  for (const char* other : {"file:///etc/passwd", "ssh://127.0.0.1/", "FILE:/x", "no scheme"}) opener(other);
  EXPECT_TRUE(logged("ui: a link is not opened: only web and mail addresses go to the browser"));
  opener("MAILTO:someone@example.invalid");
  calls = fake.wait_calls(2);
  // Two in all, the report and the mail address, so the four refused links started nothing.
  ASSERT_EQ(calls.size(), 2u) << "of the others none reached the opener";
  EXPECT_EQ(calls[1].args, std::vector<std::string>{"MAILTO:someone@example.invalid"});
  env.set("PATH", dir_ / "nothing");
  opener("https://example.invalid/");  // no opener program: logged, the window stays
  EXPECT_TRUE(logged("ui: a link could not be opened in the browser: browser: neither xdg-open nor gio"));
  cancel();
  EXPECT_TRUE(run.get());
}

TEST_F(Window, WithNeitherWindowNorBrowserTheRunFails) {
  FakePrograms fake;
  // No program is added to the fake, so the search of PATH finds neither opener.
  ScopedEnv env;
  env.set("PATH", fake.bin());
  auto r = ui::Run(Context(), opts_, failing());
  ASSERT_FALSE(r);
  // Both causes have to be in the message, since this error is all the caller gets back.
  EXPECT_EQ(
      r.error().message(),
      "ui: the window could not start (webview: no display here) and the browser could not be opened either: "
      "browser: neither xdg-open nor gio is installed, cannot open http://127.0.0.1:4100/");
  EXPECT_FALSE(fs::exists(opts_.LockPath));
}

}  // namespace
}  // namespace tessarune::desktop::ui
