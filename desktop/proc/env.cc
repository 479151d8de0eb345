/*
 * Composes the environment of the server process. ChildEnv copies this process's variables except
 * the dropped names, then appends the launcher's own settings and a rebuilt PATH; EnvMap turns
 * such a list into a map for lookup by name.
 */
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "desktop/proc/supervisor.h"

extern char** environ;

namespace tessarune::desktop::proc {
namespace {

// Variables the server must not inherit: older names of its roots and listen address that would
// win over what the launcher sets, and PATH, which is rebuilt.
constexpr std::string_view kDropped[] = {
    "TESSARUNE_CONFIG_ROOT", "TESSARUNE_CONFIG_DIR", "TESSARUNE_ROOT", "PROJECT_ROOT", "LISTEN_ADDR", "PATH",
};

std::string_view name_of(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

// Compares whole names: PATH=/bin is dropped, PATH_EXTRA=1 is kept.
bool dropped(std::string_view entry) {
  for (std::string_view name : kDropped) {
    if (name_of(entry) == name) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> ChildEnv(const std::string& base, const std::string& listenAddr,
                                  const std::vector<std::string>& extraPath) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!dropped(*e)) env.emplace_back(*e);
  }
  // An inherited TESSARUNE_ROOT is gone by now, so an empty base leaves the child without one.
  if (!base.empty()) env.push_back("TESSARUNE_ROOT=" + base);
  if (!listenAddr.empty()) env.push_back("TESSARUNE_LISTEN_ADDR=" + listenAddr);
  // The extra directories come first and win the program search: /a and /b with our PATH /usr/bin
  // give /a:/b:/usr/bin. An empty PATH of ours is not added, since an empty element would mean the
  // current directory.
  std::vector<std::string> path = extraPath;
  if (const char* ours = std::getenv("PATH"); ours != nullptr && *ours != '\0') path.emplace_back(ours);
  env.push_back("PATH=" + text::join(path, ":"));
  return env;
}

std::map<std::string, std::string> EnvMap(const std::vector<std::string>& env) {
  std::map<std::string, std::string> out;
  for (const std::string& entry : env) {
    // Splits at the first equals sign, so A=b=c maps A to b=c. An entry without one is skipped,
    // and a later duplicate replaces an earlier one.
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) out.insert_or_assign(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return out;
}

}  // namespace tessarune::desktop::proc
