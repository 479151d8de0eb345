// Tests of the real keyring run in a child process under a private D-Bus session with its own
// unlocked gnome-keyring and private XDG folders, so they never touch the user's keyring and leave
// nothing running.
//
//   TEST(Keyring, StoresAndReads) {
//     if (!tessarune::testing::InPrivateKeyring()) return;
//     ...  // runs in the child, against the private keyring
//   }
#pragma once

namespace tessarune::testing {

// In the child: true. Otherwise runs the current test in the child, reports its result as this
// test's, and returns false.
bool InPrivateKeyring();

}  // namespace tessarune::testing
