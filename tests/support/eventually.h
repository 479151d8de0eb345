// Waiting on a condition in tests, in place of sleeps: robust on a loaded machine and under the
// sanitizers, since only a condition that never comes costs the whole time limit.
#pragma once

#include <chrono>
#include <functional>

namespace tessarune::testing {

// Polls pred every 10 ms until it holds (true) or the limit passes (false).
bool Eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace tessarune::testing
