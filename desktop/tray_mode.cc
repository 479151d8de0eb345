// The tray mode: the desktop itself (app::App), until it quits.
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "cli/signals.h"
#include "desktop/app/app.h"
#include "desktop/i18n/i18n.h"
#include "desktop/modes.h"
#include "desktop/proc/detached.h"

namespace tessarune::desktop {
namespace {

// How long the mode waits at its end for the window and the watchdog it started to end (they were
// told to) and for their waiters to be done.
constexpr Duration kChildrenGrace = std::chrono::seconds(5);

int failed(const Error& err) {
  fmt::print(stderr, "tessarune-desktop: {}\n", err.message());
  return 1;
}

// In the language of the environment: the settings file is not read for this.
void printUsage() {
  const char* env = std::getenv("TESSARUNE_DESKTOP_LANG");
  const i18n::Catalog& cat = i18n::For(i18n::Resolve("", env != nullptr ? env : "", i18n::SystemLanguage()));
  fmt::print(stderr, "{}{}{}", cat.Text("cli.title"), cat.Text("cli.tray"), cat.Text("cli.window"));
}

}  // namespace

int runTray(Args args) {
  cli::FlagSet flags("tessarune-desktop");
  if (auto parsed = flags.parse(args); !parsed) {
    if (!is(parsed.error(), cli::ErrHelp)) fmt::print(stderr, "{}\n", parsed.error().message());
    printUsage();
    return 2;
  }
  // Before anything could start a thread, so that every thread inherits the signal block.
  auto signals = cli::SignalContext::start();
  if (!signals) return failed(signals.error());
  auto app = app::App::New();
  if (!app) return failed(app.error());
  auto ran = app->Run((*signals)->context());
  (void)proc::WaitDetached(kChildrenGrace);
  return ran ? 0 : failed(ran.error());
}

}  // namespace tessarune::desktop
