#include "platform/dispatch/internal/WorkerPool.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>

#include "platform/dispatch/internal/Threads.hpp"

namespace platform::detail {

namespace {
constexpr auto idleExit = std::chrono::seconds(10);
// Work may block, so the pool grows past the processor count; the cap only stops a flood of
// blocks from making a thread each. Beyond it, work waits for a free worker.
constexpr std::size_t maxThreads = 512;
}

struct WorkerPool::State {
  std::mutex mutex;
  std::condition_variable available;
  std::deque<std::function<void()>> jobs;
  std::size_t idle = 0;
  std::size_t threads = 0;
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
    if (s->jobs.size() > s->idle && s->threads < maxThreads) {
      spawn = true;
      ++s->threads;
      ++s->idle;  // the new worker counts as idle until it takes a job
    }
  }
  if (spawn) {
    try {
      spawnThread([this] { work(); });
      return;
    } catch (const std::system_error&) {
      // Out of threads for now: the job waits for a busy worker to come free.
      std::lock_guard lock(s->mutex);
      --s->threads;
      --s->idle;
      if (s->threads == 0) throw;
    }
  }
  s->available.notify_one();
}

void WorkerPool::work() {
  State* s = state();
  std::unique_lock lock(s->mutex);
  for (;;) {
    if (s->jobs.empty()) {
      if (!s->available.wait_for(lock, idleExit, [s] { return !s->jobs.empty(); })) {
        --s->idle;
        --s->threads;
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
