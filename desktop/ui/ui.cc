#include "desktop/ui/ui.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/time.h"
#include "desktop/browser/browser.h"
#include "desktop/lock/lock.h"
#include "desktop/proc/pids.h"
#include "desktop/systray/systray.h"
#include "desktop/wake/wake.h"

namespace tessarune::desktop::ui {
namespace {

constexpr auto kDesktopPoll = std::chrono::milliseconds(250);

void fill_defaults(Options& o) {
  if (o.Title.empty()) o.Title = "tessarune";
  if (o.Width <= 0) o.Width = 1280;
  if (o.Height <= 0) o.Height = 860;
}

// What the window hands to the browser: web and mail addresses only. A page (an answer's link)
// must not have the desktop's opener start whatever a file: or other address names.
bool browsable(std::string_view url) {
  std::string scheme(url.substr(0, url.find(':')));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return url.find(':') != std::string_view::npos &&
         (scheme == "http" || scheme == "https" || scheme == "mailto");
}

// Opens the address in the browser when no window can be made.
Result<void> fall_back(const Options& o, const Error& why) {
  o.Log.Printf("ui: the window could not start, falling back to the browser: {}", why.message());
  if (auto opened = browser::OpenURL(o.URL); !opened) {
    return fail(
        Error::with_cause(fmt::format("ui: the window could not start ({}) and the browser could not be "
                                      "opened either: {}",
                                      why.message(), opened.error().message()),
                          opened.error()));
  }
  return ok();
}

std::string current_url(const std::string& port_file) {
  if (port_file.empty()) return "";
  auto info = lock::Read(port_file);
  if (!info || info->Port == 0) return "";
  return fmt::format("http://127.0.0.1:{}/", info->Port);
}

// Each wake request brings the window to the server's current address, in the window's thread.
void handle_wake(const Options& o, webview::Window& window, wake::Requests& requests) {
  while (requests.Next()) {
    o.Log.Printf("ui: the window was asked to come to the front");
    window.Dispatch([&window, port_file = o.PortFile] {
      const std::string url = current_url(port_file);
      if (!url.empty()) window.Navigate(url);
    });
  }
}

// Ends the window loop once the desktop is gone (and says so in gone); returns when ctx ends.
void watch_desktop(const Context& ctx, const Options& o, webview::Window& window, std::atomic<bool>& gone) {
  while (proc::Alive(static_cast<int>(o.DesktopPID))) {
    if (!ctx.sleep(kDesktopPoll)) return;
  }
  o.Log.Printf("ui: the desktop is gone, closing the window");
  gone = true;
  window.Terminate();
}

// Without a tray the window is the only way back to the desktop: once the user has closed it, the
// desktop that asked for it quits (SIGTERM is its Quit row) and takes its server along.
void end_a_trayless_desktop(const Options& o) {
  if (o.DesktopPID <= 0 || systray::HostPresent()) return;
  const int desktop = static_cast<int>(o.DesktopPID);
  if (!proc::RunsProgram(desktop, "/proc/self/exe")) return;  // the pid is another program's now
  o.Log.Printf("ui: the window was closed and no tray shows the desktop: the desktop {} quits", desktop);
  (void)proc::Kill(desktop);
}

// The window's life from the moment it is up until its loop ends; true when the user closed it
// (neither the context nor the desktop ended it).
bool show(const Context& ctx, const Options& o, webview::Window& window) {
  window.SetOpener([&o](const std::string& url) {
    if (!browsable(url)) {
      o.Log.Printf("ui: a link is not opened: only web and mail addresses go to the browser");
      return;
    }
    if (auto opened = browser::OpenURL(url); !opened) {
      o.Log.Printf("ui: a link could not be opened in the browser: {}", opened.error().message());
    }
  });
  window.SetTitle(o.Title);
  window.SetSize(o.Width, o.Height);
  window.Navigate(o.URL);
  o.Log.Printf("ui: the window is up");

  auto [tasks, end_tasks] = with_cancel(ctx);
  std::atomic<bool> desktop_gone{false};
  std::jthread waker, watcher;
  if (auto requests = wake::Listen(tasks, o.LockPath); requests) {
    waker = std::jthread([&o, &window, r = std::move(*requests)] { handle_wake(o, window, *r); });
  } else {
    o.Log.Printf("ui: the wake channel is not available: {}", requests.error().message());
  }
  if (o.DesktopPID > 0) watcher = std::jthread([&, t = tasks] { watch_desktop(t, o, window, desktop_gone); });
  // The end of the context closes the window; the callback may run late, so it asks under a lock.
  struct Closer {
    std::mutex mu;
    webview::Window* window = nullptr;
  };
  auto closer = std::make_shared<Closer>();
  closer->window = &window;
  DoneRegistration close_on_end = ctx.on_done([closer] {
    std::lock_guard lock(closer->mu);
    if (closer->window != nullptr) closer->window->Terminate();
  });

  window.Run();
  o.Log.Printf("ui: the window is closed");
  end_tasks();
  {
    std::lock_guard lock(closer->mu);
    closer->window = nullptr;
  }
  if (watcher.joinable()) watcher.join();  // so desktop_gone is final
  return !ctx.done() && !desktop_gone;
}

}  // namespace

std::string Options::CurrentURL() const {
  return current_url(PortFile);
}

Result<void> Run(const Context& ctx, Options opts) {
  return Run(ctx, std::move(opts), webview::New);
}

Result<void> Run(const Context& ctx, Options opts, const webview::Maker& make_window) {
  if (opts.URL.empty()) return failf("ui: the address is empty");
  fill_defaults(opts);
  if (opts.DesktopPID > 0 && !proc::Alive(static_cast<int>(opts.DesktopPID))) {
    opts.Log.Printf("ui: the desktop {} is already gone, not opening the window", opts.DesktopPID);
    return ok();
  }
  auto held =
      lock::Acquire(opts.LockPath, lock::Info{.PID = ::getpid(), .Port = 0, .StartedAt = Time::now()});
  if (!held) {
    if (is(held.error(), lock::ErrHeld)) return ok();
    return fail(held.error());
  }
  auto window = make_window(opts.Debug);
  if (!window) return fall_back(opts, window.error());
  const bool closed_by_user = show(ctx, opts, **window);
  window->reset();  // the window goes before the lock
  (void)held->Release();
  if (closed_by_user) end_a_trayless_desktop(opts);
  return ok();
}

}  // namespace tessarune::desktop::ui
