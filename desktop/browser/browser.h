// Opens an address in the user's browser or a folder in the file manager through the desktop's
// own opener, xdg-open or else gio, looked up on PATH.
//
// The opener is started and not awaited: it runs in a process group of its own and is reaped when
// it ends, so neither it nor the browser it starts goes down with the launcher. Its exit status is
// never looked at, so an opener that fails after starting is not reported.
#pragma once

#include <string_view>

#include "base/error.h"

namespace tessarune::desktop::browser {

// Errors: "browser: the address is empty", "browser: neither xdg-open nor gio is installed, cannot
// open <url>" and "browser: start <program>: <cause>".
Result<void> OpenURL(std::string_view url);

// Creates dir with every missing parent (0700) and opens it by its absolute path. Errors: "browser:
// the directory is empty", "browser: create <dir>: <cause>" and those of OpenURL.
Result<void> OpenDir(std::string_view dir);

}  // namespace tessarune::desktop::browser
