// The window that shows a web page: GTK 3 with a WebKitGTK 4.1 web view, the library loaded at run
// time so that the launcher starts (and falls back to the browser) on a machine without it.
//
// A Window is made, run and destroyed on one thread, the window's thread; Terminate and Dispatch
// may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessarune::desktop::webview {

class Window {
 public:
  virtual ~Window() = default;  // destroys the window

  virtual void SetTitle(std::string_view title) = 0;
  // The window's size in pixels, without a size hint: the user may resize it.
  virtual void SetSize(int width, int height) = 0;
  virtual void Navigate(std::string_view url) = 0;
  // Runs the window loop until Terminate or until the user closes the window.
  virtual void Run() = 0;
  // Ends the window loop; before Run, the loop ends as soon as it starts.
  virtual void Terminate() = 0;
  // Runs fn in the window's thread, within the window loop; never after the window is destroyed.
  virtual void Dispatch(std::function<void()> fn) = 0;
  // Where the window sends what it does not show itself, in the window's thread: a page's request
  // for a new window (a link with target=_blank, window.open) and a link or form that leads away
  // from the origin of the last address navigated to. Without an opener they are dropped.
  virtual void SetOpener(std::function<void(const std::string& url)> open) = 0;
};

// Makes windows; the window process takes one so that tests can give it another.
using Maker = std::function<Result<std::unique_ptr<Window>>(bool debug)>;

// A GTK window with a web view, developer tools on when debug. Fails with "webview: ..." when GTK
// cannot start (no display), when WebKitGTK 4.1 cannot be loaded or when the window cannot be made.
Result<std::unique_ptr<Window>> New(bool debug);

}  // namespace tessarune::desktop::webview
