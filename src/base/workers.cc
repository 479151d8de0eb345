#include "base/workers.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tessarune::workers {

struct Thread::Done {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::thread::id running;
  bool done = false;
};

namespace {

// One waiting thread: a starter takes it off the idle list, puts the task in and wakes it. Its
// lock is shared with that one starter only.
struct Idle {
  std::mutex mu;
  std::condition_variable cv;
  std::move_only_function<void()> task;
  bool handed = false;

  void hand(std::move_only_function<void()> t) {
    std::lock_guard lock(mu);
    task = std::move(t);
    handed = true;
    cv.notify_one();
  }
  // The task handed over, or none when nothing came within limit.
  std::move_only_function<void()> take(std::optional<std::chrono::milliseconds> limit) {
    std::unique_lock lock(mu);
    const auto came = [&] { return handed; };
    if (limit) {
      if (!cv.wait_for(lock, *limit, came)) return nullptr;
    } else {
      cv.wait(lock, came);
    }
    handed = false;
    return std::move(task);
  }
};

// The idle list is the only shared state, held for a push or a pop: no thread ever waits under
// its lock, so hundreds of threads starting and ending tasks do not queue behind each other.
struct Pool {
  std::mutex mu;
  std::vector<Idle*> idle;  // the most recently idle last: it is handed the next task
};

// Never destroyed: its threads may still wait while the process exits.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

// Runs task, then each task it is handed while it waits, until none came for kIdle.
void serve(std::move_only_function<void()> task) {
  Pool& p = pool();
  Idle self;
  while (true) {
    task();
    task = nullptr;  // what it holds goes before the thread waits
    {
      std::lock_guard lock(p.mu);
      p.idle.push_back(&self);
    }
    task = self.take(kIdle);
    if (!task) {
      std::unique_lock lock(p.mu);
      const auto it = std::find(p.idle.begin(), p.idle.end(), &self);
      if (it != p.idle.end()) {
        p.idle.erase(it);
        return;
      }
      lock.unlock();
      task = self.take(std::nullopt);  // a starter took it off the list just now: its task is on the way
    }
  }
}

void start(std::move_only_function<void()> task) {
  Pool& p = pool();
  Idle* waiting = nullptr;
  {
    std::lock_guard lock(p.mu);
    if (!p.idle.empty()) {
      waiting = p.idle.back();
      p.idle.pop_back();
    }
  }
  if (waiting != nullptr) return waiting->hand(std::move(task));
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
