// The engine under the server: the listening socket, a small fixed pool of I/O threads that read
// and write every connection without waiting, the handler pool, and the bounds of it all.
// Internal to the package; its library stays in engine.cc.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"
#include "httpserver/exchange.h"

namespace tessarune::httpserver::detail {

class Engine {
 public:
  // The threads that read and write every connection; handlers run on HandlerPool (pool.h).
  static constexpr int kIoThreads = 2;
  // Connections open at once; a new one beyond is closed at once. Fewer when the descriptor limit
  // leaves less than that plus kReservedDescriptors, which serve files, pipes and child processes.
  static constexpr size_t kMaxConnections = 8192;
  static constexpr size_t kReservedDescriptors = 256;

  explicit Engine(Dispatch& dispatch);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Binds host (a name or an address; empty for every interface) and port (0 for a free one);
  // the port bound.
  Result<int> bind(const std::string& host, int port);
  // Serves on the bound socket until stop; returns once every connection has ended.
  Result<void> serve();
  bool running() const;
  // Stops accepting, closes every connection, waits for the handlers to return.
  void stop();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// Raises the soft limit on open descriptors to the hard one; the soft limit.
size_t raise_descriptor_limit();

}  // namespace tessarune::httpserver::detail
