// Figures of this process from /proc/self/status.
#pragma once

#include <cstdint>
#include <string_view>

namespace tessarune::testing {

// A size field of /proc/self/status in bytes, key with its colon ("VmRSS:", the resident size now;
// "VmHWM:", its peak); -1 when it is not there. Not getrusage: its peak carries over the parent's
// from before an exec.
int64_t status_bytes(std::string_view key);

}  // namespace tessarune::testing
