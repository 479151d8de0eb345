/*
 * Acts on another process's window over a short-lived X connection of its own. Both entry points
 * open the display, look through the root window's children for a viewable one whose claimed pid
 * matches, and then differ: a click is faked as pointer input at screen coordinates, while a close
 * request is sent to the window as a message. Each ends with a sync, so the server has handled the
 * requests before the connection closes.
 */
#include "support/x11_input/x11_input.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <memory>
#include <optional>

namespace tessarune::testing {
namespace {

struct CloseDisplay {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, CloseDisplay>;

// Windows of other processes come and go while they are looked at: a request about one that is
// gone fails, and Xlib's own handler would end the test program for it.
int ignore_error(Display*, XErrorEvent*) {
  return 0;
}

DisplayPtr open_display() {
  // The handler is process-wide and stays installed after this connection is closed.
  XSetErrorHandler(ignore_error);
  return DisplayPtr(XOpenDisplay(nullptr));
}

// The pid a window claims through _NET_WM_PID; 0 without one.
long pid_of(Display* d, Window w) {
  // True means look up only: None says that nobody on this server has named the property yet, so
  // no window can carry it.
  const Atom wm_pid = XInternAtom(d, "_NET_WM_PID", True);
  if (wm_pid == None) return 0;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  long pid = 0;
  if (XGetWindowProperty(d, w, wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr && count == 1 && format == 32) {
    // Xlib hands back format 32 items as C longs, even where a long has 64 bits, so reading an
    // int's worth would be wrong.
    pid = *reinterpret_cast<long*>(data);
  }
  if (data != nullptr) XFree(data);
  return pid;
}

// The shown top-level window of process pid.
std::optional<Window> window_of(Display* d, int pid) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return std::nullopt;
  std::optional<Window> found;
  // Only direct children of the root are examined, and the first match ends the search.
  for (unsigned int i = 0; i < n && !found; ++i) {
    XWindowAttributes attrs{};
    if (pid_of(d, children[i]) == pid && XGetWindowAttributes(d, children[i], &attrs) &&
        attrs.map_state == IsViewable) {
      found = children[i];
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace

bool ClickIn(int pid, int x, int y) {
  DisplayPtr d = open_display();
  if (!d) return false;
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d.get(), &event, &error, &major, &minor)) return false;
  const auto w = window_of(d.get(), pid);
  if (!w) return false;
  int rx = 0, ry = 0;
  Window child = 0;
  // The fake motion takes root coordinates: (100, 100) in a window placed at (200, 50) becomes
  // (300, 150).
  XTranslateCoordinates(d.get(), *w, DefaultRootWindow(d.get()), x, y, &rx, &ry, &child);
  XTestFakeMotionEvent(d.get(), -1, rx, ry, CurrentTime);
  XTestFakeButtonEvent(d.get(), 1, True, CurrentTime);
  XTestFakeButtonEvent(d.get(), 1, False, CurrentTime);
  XSync(d.get(), False);
  return true;
}

bool Close(int pid) {
  DisplayPtr d = open_display();
  if (!d) return false;
  const auto w = window_of(d.get(), pid);
  if (!w) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = *w;
  e.xclient.message_type = XInternAtom(d.get(), "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  // Format 32 puts the payload in data.l: the protocol's atom first, then the timestamp.
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d.get(), "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(d.get(), *w, False, NoEventMask, &e) != 0;
  XSync(d.get(), False);
  return sent;
}

}  // namespace tessarune::testing
