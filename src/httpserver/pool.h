// The threads that run handlers and the engine's callbacks. Internal to the package.
//
// Handlers may block for long (a store read on a slow disk, the wait for a turn to start, a folder
// chooser that waits for a person, an upload that waits for the network), and a fixed pool would
// let a few of them hold every other request back. So the pool keeps a small core of threads and
// adds one whenever a task has waited kStarveAfter while every thread has been on its current task
// that long, up to kMaxThreads; a thread beyond the core that stays idle for kIdleLife ends. A
// burst of quick requests, or a machine short of processor time, keeps some thread taking new
// tasks, so the pool grows only for work that really blocks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tessarune::httpserver::detail {

class HandlerPool {
 public:
  static constexpr size_t kCoreThreads = 4;
  static constexpr size_t kMaxThreads = 128;
  static constexpr std::chrono::milliseconds kStarveAfter{10};
  static constexpr std::chrono::seconds kIdleLife{10};

  HandlerPool() = default;
  ~HandlerPool() { shutdown(); }
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Queues fn; false (fn dropped) once the pool was shut down.
  bool post(std::function<void()> fn);
  // Runs what is queued, and what that queues, then ends every thread; later posts are dropped.
  void shutdown();
  // The threads that run tasks now.
  size_t threads();

 private:
  using Clock = std::chrono::steady_clock;
  struct Task {
    Clock::time_point queued;
    std::function<void()> fn;
  };

  void work(uint64_t id);
  void supervise();
  // Starts a worker; joins the ones that ended first.
  void start_thread(std::unique_lock<std::mutex>& lock);
  void reap(std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  std::condition_variable work_cv_, supervisor_cv_, ended_cv_;
  std::deque<Task> tasks_;
  size_t threads_ = 0, idle_ = 0, starting_ = 0;
  bool stopping_ = false, started_ = false;
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::thread> workers_;
  std::map<uint64_t, Clock::time_point> busy_;  // the workers on a task, since when
  std::vector<uint64_t> ended_;                 // workers that returned, still to join
  std::thread supervisor_;
};

}  // namespace tessarune::httpserver::detail
