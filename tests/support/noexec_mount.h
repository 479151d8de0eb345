// Tests that need a folder where programs cannot run (a temporary directory mounted noexec, as
// some systems have it) run again in a child process with a mount namespace of its own, in which a
// fresh tmpfs is mounted noexec; nothing of it is seen outside the child.
//
//   TEST(Updates, WithANoexecTemporaryDirectory) {
//     const auto run = testing::InNoexecMount();
//     if (run.unavailable) GTEST_SKIP() << "no private mount namespace on this machine";
//     if (!run.here) return;  // the child ran the test; its result is this test's
//     ... run.dir is the noexec folder ...
//   }
#pragma once

#include <string>

namespace tessarune::testing {

struct NoexecMount {
  bool here = false;         // this is the child: dir is the noexec folder
  bool unavailable = false;  // neither as root nor in a user namespace could one be made
  std::string dir;
};

NoexecMount InNoexecMount();

}  // namespace tessarune::testing
