// What an event stream's senders, its callbacks and the connection that writes it share.
// Internal to the package.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/time.h"

namespace tessarune::httpserver::detail {

// The engine's threads for callbacks: its handler pool, and timers on its I/O threads.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Runs fn on a handler thread as a callback; dropped once the server stopped.
  virtual void post(std::function<void()> fn) = 0;
  // Posts fn after delay; dropped when the server stops first.
  virtual void after(Duration delay, std::function<void()> fn) = 0;
};

// Marks the running thread as inside one of the engine's callbacks for its lifetime: sends made
// there never wait for the client.
class CallbackScope {
 public:
  CallbackScope();
  ~CallbackScope();
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;
  static bool active();

 private:
  bool outer_;
};

struct StreamState {
  // Senders outside a callback wait while this many bytes are still to go to the client.
  static constexpr size_t kMark = size_t{256} << 10;

  std::mutex mu;
  std::condition_variable room;  // for senders that wait
  bool open = false;             // the handler opened the stream
  std::string pending;           // events not yet handed to the connection
  size_t writing = 0;            // handed to the connection, not yet written
  bool closed = false;           // nothing more goes out: the client left, a write failed, or it ended
  bool released = false;         // no EventStream handle is left: the response may end
  std::vector<std::function<void()>> ready_waiters;  // posted once there is room or it closed
  std::vector<std::function<void()>> close_hooks;    // run at the close, on the closing thread
  std::function<void()> kick;                        // asks the connection to write; set by it
  std::weak_ptr<Scheduler> scheduler;
  CancelFunc cancel;  // ends the request's context: the engine calls it when the client is lost

  bool ready_locked() const { return closed || pending.size() + writing < kMark; }
  // Asks the connection to look at the stream (outside the lock).
  void wake();
  // Posts the waiters for room when there is room (or it closed).
  void release_waiters(std::unique_lock<std::mutex>& lock);
  // Marks the stream closed once: wakes every sender and waiter and runs the close hooks on this
  // thread.
  void close();
};

}  // namespace tessarune::httpserver::detail
