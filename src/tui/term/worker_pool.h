#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace nozzlefetch::tui::term {

/// Runs tasks on long-lived threads. A waiting thread takes the next task; a
/// thread is added only when none waits, so a task that blocks never holds up
/// another. Threads beyond `keepIdle` waiting ones end after their task.
/// Threads started by submit inherit the caller's signal mask.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t keepIdle = 4);
  /// Ends the waiting threads and joins them; a thread still inside a task is
  /// left behind (detached) and ends after it. Tasks not yet taken are dropped.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  /// Runs `task` on a pool thread. False, and `task` dropped unrun, when a
  /// thread was needed and could not be started. One thread at a time.
  bool submit(std::function<void()> task);

  /// Threads started so far, and those waiting for a task now; for tests.
  std::size_t threadsStarted() const;
  std::size_t threadsWaiting() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace nozzlefetch::tui::term
