#include "tui/term/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>

namespace nozzlefetch::tui::term {
namespace {

using namespace std::chrono_literals;

// Polls `ready` with a generous bound that only catches a hang.
template <class F>
bool eventually(F ready) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(WorkerPoolTest, TasksOneAfterAnotherReuseOneThread) {
  WorkerPool pool;
  std::set<std::thread::id> ran;
  for (int i = 0; i < 20; ++i) {
    if (i > 0) {
      ASSERT_TRUE(eventually([&] { return pool.threadsWaiting() == 1; }));
    }
    std::promise<std::thread::id> where;
    ASSERT_TRUE(pool.submit([&where] { where.set_value(std::this_thread::get_id()); }));
    ran.insert(where.get_future().get());
  }
  EXPECT_EQ(ran.size(), 1u);
  EXPECT_EQ(pool.threadsStarted(), 1u);
}

TEST(WorkerPoolTest, BlockedTasksNeverHoldUpANewOne) {
  WorkerPool pool(1);
  // Each task waits for the next one: only a thread per task lets them end.
  constexpr int kTasks = 6;
  std::atomic<int> arrived{0};
  std::promise<void> allDone;
  std::atomic<int> finished{0};
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      ++arrived;
      while (arrived.load() < kTasks) std::this_thread::yield();
      if (++finished == kTasks) allDone.set_value();
    }));
  }
  ASSERT_EQ(allDone.get_future().wait_for(20s), std::future_status::ready);
  // Beyond the one kept, the threads end once their task is done.
  EXPECT_TRUE(eventually([&] { return pool.threadsWaiting() == 1; }));
}

TEST(WorkerPoolTest, EndingThePoolLeavesATaskStillRunningBehind) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  // Owned by the task too: it may still be inside set_value when the test ends.
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> done = finished->get_future();
  {
    WorkerPool pool;
    ASSERT_TRUE(pool.submit([&started, released, finished] {
      started.set_value();
      released.wait();
      finished->set_value();
    }));
    started.get_future().wait();
  }  // returns although the task still runs
  release.set_value();
  EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
}

}  // namespace
}  // namespace nozzlefetch::tui::term
