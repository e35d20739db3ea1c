/*
 * Checks the bounded queue's sending, closing and blocking calls. Where a wake-up is needed, a
 * second thread sends, closes or requests a stop while the test thread waits; whichever comes
 * first, the expected result is the same. A lost wake-up would hang the receive tests and make the
 * last one rest too long.
 */
#include "base/queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace nozzlefetch::base {
namespace {

TEST(BoundedQueueTest, FullQueueDropsAndClosedQueueDrains) {
  BoundedQueue<int> queue(2);
  EXPECT_TRUE(queue.trySend(1));
  EXPECT_TRUE(queue.trySend(2));
  // Both places are taken, so the send returns false at once and 3 is dropped.
  EXPECT_FALSE(queue.trySend(3));
  queue.close();
  EXPECT_FALSE(queue.trySend(4));
  // Closing keeps what is queued: 1 and 2 still come out before nullopt marks the end.
  EXPECT_EQ(queue.receive(), 1);
  EXPECT_EQ(queue.receive(), 2);
  EXPECT_EQ(queue.receive(), std::nullopt);
}

TEST(BoundedQueueTest, ReceiveWakesOnSendCloseAndStop) {
  BoundedQueue<int> queue(1);
  std::jthread sender([&] { queue.trySend(42); });
  EXPECT_EQ(queue.receive(), 42);
  sender.join();

  std::stop_source stop;
  std::jthread stopper([&] { stop.request_stop(); });
  // The queue is open and empty here, so only the stop can end this call.
  EXPECT_EQ(queue.receive(stop.get_token()), std::nullopt);
  stopper.join();

  std::jthread closer([&] { queue.close(); });
  EXPECT_EQ(queue.receive(), std::nullopt);
}

TEST(BoundedQueueTest, ReceiveUpToTakesWhatIsQueuedInOrder) {
  BoundedQueue<int> queue(8);
  for (int i = 1; i <= 5; ++i) queue.trySend(i);
  EXPECT_EQ(queue.receiveUpTo(3), (std::vector<int>{1, 2, 3}));
  // A limit of 0 still takes one item, and the next call returns 5 alone rather than wait for
  // three.
  EXPECT_EQ(queue.receiveUpTo(0), (std::vector<int>{4}));  // at least one
  EXPECT_EQ(queue.receiveUpTo(3), (std::vector<int>{5}));

  std::jthread sender([&] { queue.trySend(6); });
  EXPECT_EQ(queue.receiveUpTo(3), (std::vector<int>{6}));
  sender.join();

  std::stop_source stop;
  std::jthread stopper([&] { stop.request_stop(); });
  EXPECT_TRUE(queue.receiveUpTo(3, stop.get_token()).empty());
  stopper.join();

  queue.trySend(7);
  queue.close();
  EXPECT_EQ(queue.receiveUpTo(3), (std::vector<int>{7}));
  EXPECT_TRUE(queue.receiveUpTo(3).empty());
}

// A rest between batches ends when enough is queued, at close, at a stop or
// after its time; it takes nothing. Each case would otherwise rest a minute.
TEST(BoundedQueueTest, WaitForAtLeastEndsWhenTheBatchIsThere) {
  using namespace std::chrono_literals;
  for (const std::string ending : {"filled", "closed", "stopped"}) {
    SCOPED_TRACE(ending);
    BoundedQueue<int> queue(8);
    queue.trySend(1);
    std::stop_source stop;
    // Declared after the queue and the stop source it refers to, so it would be joined before they
    // are destroyed.
    std::jthread other([&] {
      // Most likely after the rest has begun, where the wake-up is needed.
      std::this_thread::sleep_for(50ms);
      if (ending == "filled") {
        // With the 1 already queued, these three make up the four waited for.
        for (int i = 2; i <= 4; ++i) queue.trySend(i);
      } else if (ending == "closed") {
        queue.close();
      } else {
        stop.request_stop();
      }
    });
    const auto start = std::chrono::steady_clock::now();
    queue.waitForAtLeast(4, 60s, stop.get_token());
    // 30 s lies far above the 50 ms delay and well below the 60 s limit: a slow machine passes, a
    // rest that ran to its end does not.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    other.join();
    EXPECT_EQ(queue.receive(), 1) << "the wait takes nothing";
  }
  BoundedQueue<int> queue(8);
  queue.trySend(1);
  // Nobody sends here, so the time limit alone ends the rest.
  queue.waitForAtLeast(4, 1ms);
  EXPECT_EQ(queue.size(), 1u);
}

}  // namespace
}  // namespace nozzlefetch::base
