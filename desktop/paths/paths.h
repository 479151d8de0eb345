// Where every file of tessarune-desktop lives: one directory, tessarune-desktop, inside the first
// usable XDG configuration directory.
#pragma once

#include <string>

#include "base/error.h"

namespace tessarune::desktop::paths {

// Absolute paths of the launcher's files.
struct Paths {
  std::string Root;     // <config home>/tessarune-desktop
  std::string Config;   // <Root>/desktop.yaml: the settings file
  std::string Bin;      // <Root>/bin: the installed server program
  std::string Logs;     // <Root>/logs
  std::string LogFile;  // <Root>/logs/desktop.log: the tray process, the server and the watchdog
  std::string UILog;    // <Root>/logs/ui.log: the window process
  std::string Lock;     // <Root>/.lock: the tray process's instance lock
  std::string UILock;   // <Root>/.ui.lock: the window process's instance lock

  // <Bin>/tessarune: the program the installer writes and the application starts.
  std::string Binary() const;

  // Creates Root, Bin and Logs (and their parents) with mode 0700, in that order; stops at the
  // first failure with "paths: create <dir>: <cause>".
  Result<void> Ensure() const;
};

// The paths under the first directory that exists or can be made (0700) of: XDG_CONFIG_HOME (or
// ~/.config when it is unset), then the entries of XDG_CONFIG_DIRS (/etc/xdg when unset). Root
// itself is not created. Fails with "paths: resolve the config home: <cause>" when none can be.
Result<Paths> Resolve();

}  // namespace tessarune::desktop::paths
