// Whether processes the server started are still there, read from /proc.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/text.h"

namespace tessarune::cmd::testing {

// No such process, or only its zombie (which nobody may reap here, in a container).
inline bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const auto stat = fs::read_file("/proc/" + std::to_string(pid) + "/stat");
  return !stat || stat->find(") Z") != std::string::npos;
}

// Live processes whose command line holds marker.
inline std::vector<pid_t> processesWith(std::string_view marker) {
  std::vector<pid_t> out;
  for (const std::string& name : fs::list_dir("/proc").value_or(std::vector<std::string>{})) {
    const auto pid = text::parse_decimal(name);
    if (!pid) continue;
    const std::string cmdline = fs::read_file("/proc/" + name + "/cmdline").value_or("");
    if (cmdline.find(marker) != std::string::npos && !gone(static_cast<pid_t>(*pid))) out.push_back(*pid);
  }
  return out;
}

}  // namespace tessarune::cmd::testing
