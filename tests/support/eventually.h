// Waiting on a condition in a test, never on a fixed sleep: generous on a loaded machine, quick
// when the condition holds.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tessarune::testing {

// True once cond holds; false when it still does not after limit.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace tessarune::testing
