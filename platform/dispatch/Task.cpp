#include "platform/dispatch/Task.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "platform/dispatch/internal/Threads.hpp"
#include "platform/dispatch/internal/WorkerPool.hpp"

namespace platform {

struct Task::State {
  CancellationToken token;
  std::mutex mutex;
  std::condition_variable finishedChanged;
  bool finished = false;
};

Task::Task(Passkey) : state_(std::make_shared<State>()) {}
Task::~Task() = default;

std::shared_ptr<Task> Task::detached(std::function<void(const CancellationToken&)> work) {
  auto task = std::make_shared<Task>(Passkey{});
  auto state = task->state_;
  detail::WorkerPool::shared().submit([state, work = std::move(work)] {
    detail::setThreadName("task");
    detail::runUncaught([&] { work(state->token); }, "a detached task");
    std::lock_guard lock(state->mutex);
    state->finished = true;
    state->finishedChanged.notify_all();
  });
  return task;
}

void Task::cancel() { state_->token.cancel(); }
bool Task::isCancelled() const { return state_->token.isCancelled(); }
const CancellationToken& Task::token() const { return state_->token; }

bool Task::isFinished() const {
  std::lock_guard lock(state_->mutex);
  return state_->finished;
}

void Task::wait() {
  std::unique_lock lock(state_->mutex);
  state_->finishedChanged.wait(lock, [this] { return state_->finished; });
}

bool Task::wait(std::chrono::nanoseconds timeout) {
  auto deadline = detail::deadlineAfter(timeout);
  std::unique_lock lock(state_->mutex);
  if (!deadline) {
    state_->finishedChanged.wait(lock, [this] { return state_->finished; });
    return true;
  }
  return state_->finishedChanged.wait_until(lock, *deadline, [this] { return state_->finished; });
}

}  // namespace platform
