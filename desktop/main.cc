// tessarune-desktop: the tray launcher. For now it only knows its version and its usage.
#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  const std::string_view arg = argc > 1 ? argv[1] : "";
  if (arg == "version" || arg == "--version") {
    std::printf("tessarune-desktop %s\n", TESSARUNE_VERSION);
    return 0;
  }
  std::fputs("Usage: tessarune-desktop [ui --url URL | watch ...]  (the launcher is not built yet)\n",
             arg == "--help" ? stdout : stderr);
  return arg == "--help" ? 0 : 2;
}
