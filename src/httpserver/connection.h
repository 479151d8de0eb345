// One accepted connection, read and written by the engine's I/O threads without a thread of its
// own: its requests one after the other, each head within its bounds and time, the body, the
// handler on the handler pool, then the answer or the event stream. Internal to the package; the
// engine's library stays in the .cc files.
#pragma once

#include <cstdint>
#include <memory>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace tessarune::httpserver::detail {

class Dispatch;
class HandlerPool;
class Scheduler;

// What a connection needs of the engine.
class ConnectionSite {
 public:
  virtual ~ConnectionSite() = default;
  virtual Dispatch& dispatch() = 0;
  virtual HandlerPool& pool() = 0;
  virtual std::shared_ptr<Scheduler> scheduler() = 0;
  // Whether the server is stopping: no further request is read.
  virtual bool stopping_now() = 0;
  // The connection closed.
  virtual void forget(uint64_t id) = 0;
};

class Connection {
 public:
  // Serves the accepted socket fd (of an IPv6 listener when v6) on a strand of io.
  static std::shared_ptr<Connection> make(std::shared_ptr<ConnectionSite> site, boost::asio::io_context& io,
                                          int fd, bool v6, uint64_t id);
  virtual ~Connection() = default;
  virtual void start() = 0;
  // Closes it from any thread: its request's context ends and its stream closes.
  virtual void stop() = 0;
};

}  // namespace tessarune::httpserver::detail
