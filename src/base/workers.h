// Threads kept for reuse. A task started here runs on a thread that finished an earlier task and
// waits for the next one, or on a new thread when none waits; a thread with nothing to do for
// kIdle ends. A busy server starts a dozen short tasks per turn: creating and ending a thread for
// each serialises every session on the C library's stack cache and the address space's lock.
//
// workers::Thread is the part of std::thread the callers use: start with a callable (throws
// std::system_error when no thread can be had), join, detach, joinable, get_id. A task's thread may have
// run other tasks before it: nothing may rely on a thread's first or last task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace tessarune::workers {

inline constexpr std::chrono::milliseconds kIdle{100};

class Thread {
 public:
  Thread() noexcept = default;
  explicit Thread(std::move_only_function<void()> task);
  Thread(Thread&&) noexcept = default;
  // Like std::thread: a joinable thread must be joined or detached before it is replaced.
  Thread& operator=(Thread&& other) noexcept;
  ~Thread();

  bool joinable() const noexcept { return done_ != nullptr; }
  // The thread running the task while it runs; none before and after.
  std::thread::id get_id() const noexcept;
  // Waits until the task has returned.
  void join();
  void detach() noexcept { done_.reset(); }

 private:
  struct Done;
  std::shared_ptr<Done> done_;
};

}  // namespace tessarune::workers
