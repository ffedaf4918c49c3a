#include "platform/dispatch/internal/WorkerPool.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/dispatch/internal/Threads.hpp"

namespace platform::detail {

namespace {
constexpr auto idleExit = std::chrono::seconds(10);
}

struct WorkerPool::State {
  std::mutex mutex;
  std::condition_variable available;
  std::deque<std::function<void()>> jobs;
  std::size_t idle = 0;
};

WorkerPool& WorkerPool::shared() {
  // Never destroyed: detached workers may still run while the process exits.
  static WorkerPool* pool = new WorkerPool();
  return *pool;
}

WorkerPool::State* WorkerPool::state() {
  static State* state = new State();
  return state;
}

void WorkerPool::submit(std::function<void()> job) {
  State* s = state();
  bool spawn = false;
  {
    std::lock_guard lock(s->mutex);
    s->jobs.push_back(std::move(job));
    if (s->jobs.size() > s->idle) {
      spawn = true;
      ++s->idle;  // the new worker counts as idle until it takes a job
    }
  }
  if (spawn) {
    spawnThread([this] { work(); });
  } else {
    s->available.notify_one();
  }
}

void WorkerPool::work() {
  State* s = state();
  std::unique_lock lock(s->mutex);
  for (;;) {
    if (s->jobs.empty()) {
      if (!s->available.wait_for(lock, idleExit, [s] { return !s->jobs.empty(); })) {
        --s->idle;
        return;
      }
    }
    auto job = std::move(s->jobs.front());
    s->jobs.pop_front();
    --s->idle;
    lock.unlock();
    job();
    job = nullptr;  // release captures outside the lock
    lock.lock();
    ++s->idle;
  }
}

}  // namespace platform::detail
