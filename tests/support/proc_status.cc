/*
 * Finds the line of /proc/self/status that starts with key and turns its kB into bytes.
 */
#include "support/proc_status.h"

#include <fstream>
#include <string>

namespace tessarune::testing {

int64_t status_bytes(std::string_view key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // stoll skips the blanks and stops at the unit: "VmRSS: 2048 kB" gives 2048 * 1024 = 2097152.
    if (line.starts_with(key)) return std::stoll(line.substr(key.size())) * 1024;
  }
  return -1;
}

}  // namespace tessarune::testing
