/*
 * Polls a condition every 10 ms until it holds or the limit passes, testing it at least once even
 * with a zero limit.
 */
#include "support/eventually.h"

#include <thread>

namespace tessarune::testing {

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace tessarune::testing
