// What a handler's thread, the threads that send on its stream, and the engine's thread share
// while a server-sent-event response is open. Internal to the package.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>

#include "base/context.h"

namespace tessarune::httpserver::detail {

struct StreamState {
  std::mutex mu;
  std::condition_variable cv;
  bool opened = false;        // the handler opened a stream
  bool handler_done = false;  // the handler returned
  // Writes to the client; set only while the engine's thread waits inside the response body.
  std::function<bool(std::string_view)> write;
  bool ended = false;   // the engine writes no more: the response ended, or never began
  bool broken = false;  // a write to the client failed
  CancelFunc cancel;    // ends the request's context
  std::once_flag joined;
};

}  // namespace tessarune::httpserver::detail
