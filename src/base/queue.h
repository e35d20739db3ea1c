#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace nozzlefetch::base {

/// A bounded multi-producer queue. Sending never waits: a full (or closed)
/// queue drops the item. Receiving blocks until an item arrives, the queue is
/// closed and empty, or the given stop token is triggered. Thread-safe.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  /// Offers `item`; returns false when it was dropped (full or closed).
  bool trySend(T item) {
    bool filled = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
      filled = std::find(marks_.begin(), marks_.end(), items_.size()) != marks_.end();
    }
    ready_.notify_one();
    if (filled) filled_.notify_all();
    return true;
  }

  /// The next item; nullopt when the queue is closed and empty, or when
  /// `stop` was requested while waiting.
  std::optional<T> receive(std::stop_token stop = {}) {
    return receiveWhenReady(stop, [this]() -> std::optional<T> {
      if (items_.empty()) return std::nullopt;
      T item = std::move(items_.front());
      items_.pop_front();
      return item;
    });
  }

  /// Like receive, but takes every item already queued, up to `most` (at
  /// least 1), under one lock; empty where receive gives nullopt.
  std::vector<T> receiveUpTo(std::size_t most, std::stop_token stop = {}) {
    return receiveWhenReady(stop, [this, most] {
      const std::size_t count = std::min(items_.size(), std::max<std::size_t>(most, 1));
      std::vector<T> taken;
      taken.reserve(count);
      for (std::size_t i = 0; i < count; ++i) {
        taken.push_back(std::move(items_.front()));
        items_.pop_front();
      }
      return taken;
    });
  }

  /// Waits, taking nothing, until at least `count` items are queued, the
  /// queue is closed, `stop` is requested or `most` has passed. A receiver
  /// that rests between batches is woken once, when the batch is there, not
  /// by every send, and not too late for a burst that would fill the queue.
  void waitForAtLeast(std::size_t count, std::chrono::nanoseconds most,
                      std::stop_token stop = {}) {
    std::stop_callback wake(stop, [this] { wakeAll(); });
    std::unique_lock lock(mutex_);
    marks_.push_back(count);
    filled_.wait_for(lock, most, [this, count, &stop] {
      return items_.size() >= count || closed_ || stop.stop_requested();
    });
    marks_.erase(std::find(marks_.begin(), marks_.end(), count));
  }

  /// The next item if one is queued, without waiting.
  std::optional<T> tryReceive() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  /// After close, sends are dropped and receivers drain what is left.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
    filled_.notify_all();
  }

 private:
  // Waits until an item is queued, the queue is closed or `stop` is
  // requested, then runs `take` under the lock. A plain condition variable
  // notified without the lock held: a receiver woken by a send does not
  // block again at once on a mutex the sender still holds.
  template <class Take>
  auto receiveWhenReady(std::stop_token stop, Take take) {
    // Made before the lock and so ended after it: ending waits for a
    // callback running on another thread, which takes the lock.
    std::stop_callback wake(stop, [this] { wakeAll(); });
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this, &stop] { return !items_.empty() || closed_ || stop.stop_requested(); });
    return take();
  }

  // A stop request's wake-up: the lock orders it after a waiter's check.
  void wakeAll() {
    { std::lock_guard lock(mutex_); }
    ready_.notify_all();
    filled_.notify_all();
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable filled_;  // for waitForAtLeast
  std::vector<std::size_t> marks_;  // the counts waitForAtLeast waits for
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace nozzlefetch::base
