#include "platform/dispatch/DispatchWorkItem.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/internal/Threads.hpp"

namespace platform {

struct DispatchWorkItem::State {
  std::mutex mutex;
  std::condition_variable finishedChanged;
  std::function<void()> block;
  bool started = false;
  bool cancelled = false;
  bool finished = false;  // ran, or cancelled before it started
  std::vector<std::pair<std::shared_ptr<DispatchQueue>, std::function<void()>>> notifications;
};

namespace {

void finish(DispatchWorkItem::State& state, std::unique_lock<std::mutex>& lock) {
  state.finished = true;
  auto notifications = std::move(state.notifications);
  state.notifications.clear();
  state.finishedChanged.notify_all();
  lock.unlock();
  for (auto& [queue, block] : notifications) queue->async(std::move(block));
}

}  // namespace

DispatchWorkItem::DispatchWorkItem(Passkey, std::function<void()> block)
    : state_(std::make_unique<State>()) {
  state_->block = std::move(block);
}

DispatchWorkItem::~DispatchWorkItem() = default;

std::shared_ptr<DispatchWorkItem> DispatchWorkItem::create(std::function<void()> block) {
  return std::make_shared<DispatchWorkItem>(Passkey{}, std::move(block));
}

void DispatchWorkItem::perform() {
  std::function<void()> block;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->started || state_->cancelled) return;
    state_->started = true;
    block = std::move(state_->block);
  }
  if (block) block();
  block = nullptr;
  std::unique_lock lock(state_->mutex);
  finish(*state_, lock);
}

void DispatchWorkItem::cancel() {
  std::function<void()> dropped;
  std::unique_lock lock(state_->mutex);
  if (state_->cancelled) return;
  state_->cancelled = true;
  if (state_->started) return;
  dropped = std::move(state_->block);  // its captures go now, not when the queue gets to it
  finish(*state_, lock);
}

bool DispatchWorkItem::isCancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

void DispatchWorkItem::wait() {
  std::unique_lock lock(state_->mutex);
  state_->finishedChanged.wait(lock, [this] { return state_->finished; });
}

bool DispatchWorkItem::wait(std::chrono::nanoseconds timeout) {
  auto deadline = detail::deadlineAfter(timeout);
  std::unique_lock lock(state_->mutex);
  if (!deadline) {
    state_->finishedChanged.wait(lock, [this] { return state_->finished; });
    return true;
  }
  return state_->finishedChanged.wait_until(lock, *deadline, [this] { return state_->finished; });
}

void DispatchWorkItem::notify(std::shared_ptr<DispatchQueue> queue, std::function<void()> block) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->finished) {
      state_->notifications.emplace_back(std::move(queue), std::move(block));
      return;
    }
  }
  queue->async(std::move(block));
}

}  // namespace platform
