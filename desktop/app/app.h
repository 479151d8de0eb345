// The tray mode of tessarune-desktop: the long-lived desktop process. It holds the per-user
// instance lock, shows the tray, finds and probes the server program, has the server's own init
// write a first configuration tree, starts the server on a free loopback port and opens the window
// on its address; it restarts, updates and stops the server on request. A second launch hands over
// to the running desktop instead of starting anything.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tessarune::desktop::app {

// The desktop's own version text.
inline constexpr std::string_view Version = "v0.2.6";

// What in-process tests set; the program leaves every field empty.
struct Options {
  // Started again for the window and the watchdog; empty: this process's own program file.
  std::string Program;
  // The release feed's API and web bases; empty: the defaults of package release.
  std::string ReleaseAPI, ReleaseWeb;
};

class App {
 public:
  // Resolves the launcher's paths (their error as it is) and makes the release client and the
  // installer. Nothing is written to disk.
  static Result<App> New(Options opts = {});

  // The whole life of the tray mode, until the tray quits: through its Quit row or because ctx
  // ended (the program's SIGINT or SIGTERM), either way after the server and the window were
  // stopped. No error after a hand-over to a running desktop; an error when the launcher's files
  // cannot be made or locked, or when the tray cannot be shown.
  Result<void> Run(const Context& ctx);

  // The port of the current (or last attempted) server start; 0 before the first attempt.
  int Port() const;

  struct Core;

 private:
  explicit App(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace tessarune::desktop::app
