// The running test, for fixtures that run it again in a child process (a private keyring, a
// private display and bus).
#pragma once

#include <string>

namespace tessarune::testing {

// The test program's own path.
std::string SelfPath();

// The gtest flag that runs only the current test: "--gtest_filter=Suite.Name".
std::string ThisTestFilter();

}  // namespace tessarune::testing
