#include "desktop/window_mode.h"

#include <signal.h>

#include <cstdio>

#include <fmt/format.h>

#include "cli/flags.h"
#include "cli/signals.h"
#include "desktop/logging/logging.h"
#include "desktop/paths/paths.h"
#include "desktop/ui/ui.h"

namespace tessarune::desktop {
namespace {

void do_nothing(int) {}

int failed(const Error& err) {
  fmt::print(stderr, "tessarune-desktop ui: {}\n", err.message());
  return 1;
}

}  // namespace

int runWindow(std::span<const std::string> args) {
  // SIGUSR1 is a wake-up only while the window listens; until then and afterwards it does nothing.
  // The program blocks it before any mode runs; the window takes it through a handler, so it
  // unblocks it here, before the toolkit starts threads that inherit the mask. A handler that does
  // nothing rather than SIG_IGN: the web engine's processes would inherit "ignored" and complain
  // when they take the signal for themselves.
  struct sigaction nothing {};
  nothing.sa_handler = do_nothing;
  nothing.sa_flags = SA_RESTART;
  sigemptyset(&nothing.sa_mask);
  ::sigaction(SIGUSR1, &nothing, nullptr);
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, SIGUSR1);
  ::pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);

  std::string url, title;
  int64_t width = 0, height = 0, desktop_pid = 0;
  bool debug = false;
  cli::FlagSet flags("tessarune-desktop ui");
  flags.string_var(&url, "url", "", "the address the window loads");
  flags.string_var(&title, "title", "tessarune", "the window title (never carries the address)");
  flags.int_var(&width, "width", 1280, "window width");
  flags.int_var(&height, "height", 860, "window height");
  flags.bool_var(&debug, "debug", false, "enable the webview developer tools");
  flags.int_var(&desktop_pid, "desktop-pid", 0,
                "the pid of the desktop that asked for this window (0 = stand alone)");
  if (auto parsed = flags.parse(args); !parsed) {
    if (!is(parsed.error(), cli::ErrHelp)) fmt::print(stderr, "{}\n", parsed.error().message());
    fmt::print(stderr, "Usage of {}:\n{}", flags.name(), flags.defaults());
    return 2;
  }
  if (url.empty()) {
    std::fputs("tessarune-desktop ui: --url is required\n", stderr);
    return 2;
  }

  auto paths = paths::Resolve();
  if (!paths) return failed(paths.error());
  if (auto made = paths->Ensure(); !made) return failed(made.error());
  auto signals = cli::SignalContext::start();
  if (!signals) return failed(signals.error());
  const logging::Logger log = logging::New(paths->UILog).value_or(logging::Logger());

  auto shown = ui::Run((*signals)->context(), ui::Options{.URL = url,
                                                          .Title = title,
                                                          .Width = static_cast<int>(width),
                                                          .Height = static_cast<int>(height),
                                                          .Debug = debug,
                                                          .LockPath = paths->UILock,
                                                          .PortFile = paths->Lock,
                                                          .DesktopPID = desktop_pid,
                                                          .Log = log});
  (void)log.Close();
  return shown ? 0 : failed(shown.error());
}

}  // namespace tessarune::desktop
