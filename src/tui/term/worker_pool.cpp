#include "tui/term/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace nozzlefetch::tui::term {

// Shared with the threads, which may outlive the pool.
struct WorkerPool::State {
  struct Worker {
    std::thread thread;
    bool busy = false;  // inside a task
    bool done = false;  // about to return: joining it does not wait
  };

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  std::list<Worker> workers;  // stable addresses: each thread keeps its own
  std::size_t waiting = 0;
  std::size_t keepIdle = 0;
  std::size_t started = 0;
  bool closing = false;
};

namespace {

using State = WorkerPool::State;

void work(const std::shared_ptr<State>& state, State::Worker& self) {
  State& s = *state;
  std::unique_lock lock(s.mutex);
  for (;;) {
    ++s.waiting;
    s.wake.wait(lock, [&s] { return s.closing || !s.tasks.empty(); });
    --s.waiting;
    if (s.closing) break;
    std::function<void()> task = std::move(s.tasks.front());
    s.tasks.pop_front();
    self.busy = true;
    lock.unlock();
    task();
    task = nullptr;  // its captures go before the thread counts as free
    lock.lock();
    self.busy = false;
    if (s.closing || (s.waiting >= s.keepIdle && s.tasks.empty())) break;
  }
  self.done = true;
}

// Takes the threads that have ended out of the list, to be joined unlocked.
std::vector<std::thread> takeEnded(State& s) {
  std::vector<std::thread> ended;
  for (auto it = s.workers.begin(); it != s.workers.end();) {
    if (it->done) {
      ended.push_back(std::move(it->thread));
      it = s.workers.erase(it);
    } else {
      ++it;
    }
  }
  return ended;
}

}  // namespace

WorkerPool::WorkerPool(std::size_t keepIdle) : state_(std::make_shared<State>()) {
  state_->keepIdle = keepIdle;
}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> joinable;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
    dropped.swap(state_->tasks);
    for (State::Worker& worker : state_->workers) {
      if (worker.busy) {
        worker.thread.detach();
      } else {
        joinable.push_back(std::move(worker.thread));
      }
    }
  }
  state_->wake.notify_all();
  for (std::thread& thread : joinable) thread.join();
}

bool WorkerPool::submit(std::function<void()> task) {
  std::vector<std::thread> ended;
  bool ok = true;
  {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    ended = takeEnded(s);
    s.tasks.push_back(std::move(task));
    // Every queued task needs a thread of its own that is waiting, else one
    // more is started; a woken thread counts as waiting until it runs.
    if (s.waiting < s.tasks.size()) {
      State::Worker& worker = s.workers.emplace_back();
      try {
        worker.thread = std::thread([state = state_, &worker] { work(state, worker); });
        ++s.started;
      } catch (const std::system_error&) {
        s.workers.pop_back();
        s.tasks.pop_back();
        ok = false;
      }
    }
  }
  if (ok) state_->wake.notify_one();
  for (std::thread& thread : ended) thread.join();
  return ok;
}

std::size_t WorkerPool::threadsStarted() const {
  std::lock_guard lock(state_->mutex);
  return state_->started;
}

std::size_t WorkerPool::threadsWaiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting;
}

}  // namespace nozzlefetch::tui::term
