// Pooled threads: tasks run at once and side by side, join waits for the task, threads are reused
// while work comes and end once it stops.
#include "base/workers.h"

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.h"

namespace tessarune::workers {
namespace {

using namespace std::chrono_literals;

int threadCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

TEST(Workers, JoinWaitsForTheTaskAndSeesItsWrites) {
  int value = 0;
  Thread t([&] {
    std::this_thread::sleep_for(20ms);
    value = 7;
  });
  EXPECT_TRUE(t.joinable());
  t.join();
  EXPECT_FALSE(t.joinable());
  EXPECT_EQ(value, 7);
}

// Every task gets a thread of its own at once: a task never waits behind another one, even when
// the first waits for the second.
TEST(Workers, TasksRunSideBySide) {
  std::promise<void> second_ran;
  std::shared_future<void> ran = second_ran.get_future().share();
  std::atomic<bool> first_done{false};
  Thread first([&] {
    if (ran.wait_for(10s) == std::future_status::ready) first_done = true;
  });
  Thread second([&] { second_ran.set_value(); });
  first.join();
  second.join();
  EXPECT_TRUE(first_done);

  std::vector<Thread> many;
  std::atomic<int> waiting{0};
  for (int i = 0; i < 16; ++i) {
    many.emplace_back([&] {
      ++waiting;
      // Each waits until all sixteen run at the same time.
      for (auto until = std::chrono::steady_clock::now() + 10s;
           waiting.load() < 16 && std::chrono::steady_clock::now() < until;)
        std::this_thread::yield();
    });
  }
  for (Thread& t : many) t.join();
  EXPECT_EQ(waiting.load(), 16);
}

TEST(Workers, AThreadIsReusedWhileWorkComesAndEndsWhenItStops) {
  std::thread([] {}).join();  // the thread sanitizer's runtime starts a thread of its own with the first one
  std::this_thread::sleep_for(kIdle * 3);  // threads of earlier tests are gone
  const int before = threadCount();
  // Counted per thread: a thread's identity may come back after it ended, its thread_local
  // values do not. A task may find the previous task's thread not yet waiting again (join
  // returns as the task does), so several tasks in a row show the reuse.
  static thread_local int tasks_here = 0;
  int most = 0;
  for (int i = 0; i < 50; ++i) {
    Thread t([&] { most = std::max(most, ++tasks_here); });
    t.join();
  }
  EXPECT_GT(most, 1) << "a thread that ran a task waits for the next one";
  EXPECT_TRUE(testing::eventually([&] { return threadCount() == before; }, 5s))
      << threadCount() << " threads, " << before << " before";
}

TEST(Workers, GetIdNamesTheRunningThreadOnly) {
  std::promise<std::thread::id> inside;
  std::promise<void> finish;
  Thread t([&] {
    inside.set_value(std::this_thread::get_id());
    finish.get_future().wait();
  });
  const std::thread::id running = inside.get_future().get();
  EXPECT_EQ(t.get_id(), running);
  EXPECT_NE(t.get_id(), std::this_thread::get_id());
  finish.set_value();
  t.join();
  EXPECT_EQ(t.get_id(), std::thread::id());
}

TEST(Workers, ADetachedTaskRunsToItsEnd) {
  std::promise<void> ran;
  auto done = ran.get_future();
  Thread([&ran] { ran.set_value(); }).detach();
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace tessarune::workers
