// Tests of desktop code (GTK windows, the tray, the window process) run in a child process under a
// private D-Bus session bus (dbus-run-session) and a private Xvfb display on a free display number,
// with private home and XDG folders, so they never reach the user's display, bus or files and leave
// nothing running.
//
//   TEST(Window, ShowsThePage) {
//     if (!tessarune::testing::InXvfbSession()) return;
//     ...  // runs in the child: DISPLAY and DBUS_SESSION_BUS_ADDRESS are the private ones
//   }
#pragma once

namespace tessarune::testing {

// In the child: true. Otherwise runs the current test in the child, reports its result as this
// test's, and returns false.
bool InXvfbSession();

}  // namespace tessarune::testing
