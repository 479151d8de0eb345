// The depths at which readers of JSON, CBOR and messages are tried: just inside the bound they
// share (json::kMaxDepth), just past it, and far past it, where anything that followed the input
// down recursively would overflow its stack.
#pragma once

#include <cstddef>
#include <string>

namespace tessarune::testing {

struct Nesting {
  size_t levels;
  bool accepted;
};
inline constexpr Nesting kNestings[] = {{9'999, true}, {10'001, false}, {100'000, false}};

inline constexpr const char* kTooDeep = "json: nesting deeper than 10000 levels";

// levels arrays, each holding the next; the innermost is empty.
inline std::string nested_arrays(size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

}  // namespace tessarune::testing
