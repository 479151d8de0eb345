#include "httpserver/pool.h"

#include <algorithm>

namespace tessarune::httpserver::detail {

bool HandlerPool::post(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  // While the pool shuts down its workers still take what the last tasks queue.
  if (stopping_ && threads_ == 0) return false;
  if (!started_ && !stopping_) {
    started_ = true;
    for (size_t i = 0; i < kCoreThreads; ++i) start_thread(lock);
    supervisor_ = std::thread([this] { supervise(); });
  }
  tasks_.push_back(Task{Clock::now(), std::move(fn)});
  if (idle_ > 0) {
    work_cv_.notify_one();
  } else {
    supervisor_cv_.notify_one();
  }
  return true;
}

size_t HandlerPool::threads() {
  std::lock_guard lock(mu_);
  return threads_;
}

void HandlerPool::start_thread(std::unique_lock<std::mutex>& lock) {
  reap(lock);
  ++threads_;
  ++starting_;
  const uint64_t id = next_id_++;
  workers_.emplace(id, std::thread([this, id] { work(id); }));
}

void HandlerPool::reap(std::unique_lock<std::mutex>&) {
  // An ended worker touches nothing of the pool once it is listed here.
  for (const uint64_t id : ended_) {
    auto it = workers_.find(id);
    it->second.join();
    workers_.erase(it);
  }
  ended_.clear();
}

void HandlerPool::work(uint64_t id) {
  std::unique_lock lock(mu_);
  --starting_;
  for (;;) {
    if (tasks_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woken = work_cv_.wait_for(lock, kIdleLife, [&] { return !tasks_.empty() || stopping_; });
      --idle_;
      if (!woken && threads_ > kCoreThreads) break;
      continue;
    }
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    busy_[id] = Clock::now();
    lock.unlock();
    task.fn();
    task.fn = nullptr;  // its captures go before the lock is taken again
    lock.lock();
    busy_.erase(id);
  }
  --threads_;
  ended_.push_back(id);
  ended_cv_.notify_all();
}

void HandlerPool::supervise() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // Tasks that a worker about to start will take are not starving.
    if (tasks_.size() <= starting_ || idle_ > 0 || threads_ >= kMaxThreads) {
      supervisor_cv_.wait_for(lock, kStarveAfter);
      continue;
    }
    // Due once the waiting task and the latest task a worker took are both that old.
    Clock::time_point due = tasks_[starting_].queued;
    for (const auto& [id, since] : busy_) due = std::max(due, since);
    due += kStarveAfter;
    if (Clock::now() < due) {
      supervisor_cv_.wait_until(lock, due);
      continue;
    }
    start_thread(lock);
  }
}

void HandlerPool::shutdown() {
  std::unique_lock lock(mu_);
  if (stopping_) {
    ended_cv_.wait(lock, [&] { return threads_ == 0 && !supervisor_.joinable(); });
    return;
  }
  stopping_ = true;
  work_cv_.notify_all();
  supervisor_cv_.notify_all();
  // Queued tasks still run: the workers drain the queue before they end.
  ended_cv_.wait(lock, [&] { return threads_ == 0; });
  reap(lock);
  std::thread supervisor = std::move(supervisor_);
  lock.unlock();
  if (supervisor.joinable()) supervisor.join();
  lock.lock();
  ended_cv_.notify_all();
}

}  // namespace tessarune::httpserver::detail
