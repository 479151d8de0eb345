// The window mode of tessarune-desktop: `tessarune-desktop ui --url URL ...`.
#pragma once

#include <span>
#include <string>

namespace tessarune::desktop {

// Parses the arguments after "ui", shows the window and returns the exit status: 0 when the window
// closed or was not needed, 1 on an error, 2 on a command-line error.
int runWindow(std::span<const std::string> args);

}  // namespace tessarune::desktop
