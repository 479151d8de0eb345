// tessarune: the local agent server. For now it only knows its version and its usage.
#include <cstdio>
#include <string_view>

namespace {

constexpr std::string_view kUsage =
    "Usage:\n"
    "  tessarune [flags] [dir]   serve the agent server (not built yet)\n"
    "  tessarune version         print the version\n"
    "  tessarune --help          print this help\n";

}  // namespace

int main(int argc, char** argv) {
  const std::string_view arg = argc > 1 ? argv[1] : "";
  if (arg == "version") {
    std::printf("tessarune %s\n", TESSARUNE_VERSION);
    return 0;
  }
  // Serving is not built yet: the bare command says so instead of failing.
  if (arg.empty() || arg == "--help" || arg == "-h" || arg == "help") {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return 0;
  }
  std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
  return 2;
}
