// tessarune-desktop: the tray launcher. For now it knows its version, its usage and the window mode.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/window_mode.h"

int main(int argc, char** argv) {
  const std::string_view arg = argc > 1 ? argv[1] : "";
  if (arg == "ui") {
    const std::vector<std::string> args(argv + 2, argv + argc);
    return tessarune::desktop::runWindow(args);
  }
  if (arg == "version" || arg == "--version") {
    std::printf("tessarune-desktop %s\n", TESSARUNE_VERSION);
    return 0;
  }
  std::fputs("Usage: tessarune-desktop [ui --url URL | watch ...]  (the launcher is not built yet)\n",
             arg == "--help" ? stdout : stderr);
  return arg == "--help" ? 0 : 2;
}
