#include "base/workers.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace tessarune::workers {

struct Thread::Done {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::thread::id running;
  bool done = false;
};

namespace {

struct Pool {
  std::mutex mu;
  std::condition_variable wake;
  std::deque<std::move_only_function<void()>> tasks;
  int idle = 0;  // threads waiting for a task
};

// Never destroyed: its threads may still wait on it while the process exits.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

// Runs task, then the tasks handed over while this thread waits, until none came for kIdle.
void serve(std::move_only_function<void()> task) {
  Pool& p = pool();
  while (true) {
    task();
    task = nullptr;  // what it holds goes before the thread waits
    std::unique_lock lock(p.mu);
    ++p.idle;
    const bool got = p.wake.wait_for(lock, kIdle, [&] { return !p.tasks.empty(); });
    --p.idle;
    if (!got) return;
    task = std::move(p.tasks.front());
    p.tasks.pop_front();
  }
}

void start(std::move_only_function<void()> task) {
  Pool& p = pool();
  {
    std::lock_guard lock(p.mu);
    // Every queued task already has a waiting thread of its own.
    if (p.idle > static_cast<int>(p.tasks.size())) {
      p.tasks.push_back(std::move(task));
      p.wake.notify_one();
      return;
    }
  }
  std::thread([task = std::move(task)]() mutable { serve(std::move(task)); }).detach();
}

}  // namespace

Thread::Thread(std::move_only_function<void()> task) {
  auto done = std::make_shared<Done>();
  start([task = std::move(task), done]() mutable {
    {
      std::lock_guard lock(done->mu);
      done->running = std::this_thread::get_id();
    }
    task();
    task = nullptr;
    std::lock_guard lock(done->mu);
    done->running = std::thread::id();
    done->done = true;
    done->cv.notify_all();
  });
  done_ = std::move(done);  // only once it runs: a failed start leaves nothing to join
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (joinable()) std::terminate();
  done_ = std::move(other.done_);
  return *this;
}

Thread::~Thread() {
  if (joinable()) std::terminate();
}

std::thread::id Thread::get_id() const noexcept {
  if (!done_) return {};
  std::lock_guard lock(done_->mu);
  return done_->running;
}

void Thread::join() {
  std::unique_lock lock(done_->mu);
  done_->cv.wait(lock, [&] { return done_->done; });
  lock.unlock();
  done_.reset();
}

}  // namespace tessarune::workers
