// What a user does to a window of another process on the test's X display (run the test under
// xvfb_session.h): a click of the first button in it, and closing it from its title bar.
//
//   ASSERT_TRUE(testing::ClickIn(window_pid, 100, 100));
//   ASSERT_TRUE(testing::Close(window_pid));
#pragma once

namespace tessarune::testing {

// A click at (x, y) of the shown top-level window of process pid (its _NET_WM_PID), through the
// XTEST extension, as a pointer click arrives; false when there is no such window or no display.
bool ClickIn(int pid, int x, int y);

// Asks the shown top-level window of process pid to close (WM_DELETE_WINDOW), as a window manager
// does for a click on its close button; false when there is no such window or no display.
bool Close(int pid);

}  // namespace tessarune::testing
