// The window process: one web-view window on the server's front end, at most one per user.
//
// The window holds .ui.lock while it is open, so the desktop finds it and wakes it (SIGUSR1)
// instead of starting another. A woken window reloads the server's address from the desktop's
// .lock, so it follows the server to a new port. It closes when the user closes it, when the
// context ends (the process's SIGINT or SIGTERM) and when the desktop that asked for it is gone.
// Without a tray host on the session bus there is no other way back to the desktop, so a window
// the user closed ends the desktop that asked for it (and its server) too.
// Without a web view it opens the address in the browser instead; new windows a page asks for
// and links away from the server open in the browser too, when they are web or mail addresses.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "desktop/logging/logging.h"
#include "desktop/webview/webview.h"

namespace tessarune::desktop::ui {

struct Options {
  std::string URL;         // the address to load; required
  std::string Title;       // empty means "tessarune"; never carries the address
  int Width = 0;           // 0 or less means 1280
  int Height = 0;          // 0 or less means 860
  bool Debug = false;      // the web view's developer tools
  std::string LockPath;    // the window's lock, .ui.lock
  std::string PortFile;    // the desktop's .lock, whose record holds the server's current port
  int64_t DesktopPID = 0;  // the desktop that asked for the window; 0: the window stands alone
  logging::Logger Log;     // ui.log; absent logs nothing

  // "http://127.0.0.1:<port>/" with the port of the record in PortFile; empty when there is no
  // PortFile, it cannot be read or parsed, or its port is 0.
  std::string CurrentURL() const;
};

// Shows the window until it closes. No window and no error when the desktop is already gone or
// another window holds the lock. Errors: "ui: the address is empty", the lock's own, and "ui: the
// window could not start (<why>) and the browser could not be opened either: <cause>".
Result<void> Run(const Context& ctx, Options opts);
// The same with windows from make_window.
Result<void> Run(const Context& ctx, Options opts, const webview::Maker& make_window);

}  // namespace tessarune::desktop::ui
