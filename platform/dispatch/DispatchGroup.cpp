#include "platform/dispatch/DispatchGroup.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/internal/Threads.hpp"

namespace platform {

struct DispatchGroup::State {
  std::mutex mutex;
  std::condition_variable empty;
  long count = 0;
  std::vector<std::pair<std::shared_ptr<DispatchQueue>, std::function<void()>>> notifications;
};

DispatchGroup::DispatchGroup(Passkey) : state_(std::make_unique<State>()) {}
DispatchGroup::~DispatchGroup() = default;

std::shared_ptr<DispatchGroup> DispatchGroup::create() { return std::make_shared<DispatchGroup>(Passkey{}); }

void DispatchGroup::enter() {
  std::lock_guard lock(state_->mutex);
  ++state_->count;
}

void DispatchGroup::leave() {
  std::vector<std::pair<std::shared_ptr<DispatchQueue>, std::function<void()>>> notifications;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->count == 0) {
      std::fprintf(stderr, "DispatchGroup: leave() without a matching enter().\n");
      std::fflush(stderr);
      std::abort();
    }
    if (--state_->count > 0) return;
    notifications = std::move(state_->notifications);
    state_->notifications.clear();
    state_->empty.notify_all();
  }
  for (auto& [queue, block] : notifications) queue->async(std::move(block));
}

void DispatchGroup::wait() {
  std::unique_lock lock(state_->mutex);
  state_->empty.wait(lock, [this] { return state_->count == 0; });
}

bool DispatchGroup::wait(std::chrono::nanoseconds timeout) {
  auto deadline = detail::deadlineAfter(timeout);
  std::unique_lock lock(state_->mutex);
  if (!deadline) {
    state_->empty.wait(lock, [this] { return state_->count == 0; });
    return true;
  }
  return state_->empty.wait_until(lock, *deadline, [this] { return state_->count == 0; });
}

void DispatchGroup::notify(std::shared_ptr<DispatchQueue> queue, std::function<void()> block) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->count > 0) {
      state_->notifications.emplace_back(std::move(queue), std::move(block));
      return;
    }
  }
  queue->async(std::move(block));
}

}  // namespace platform
