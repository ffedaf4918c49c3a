#include "platform/dispatch/DispatchTimer.hpp"

#include <mutex>
#include <utility>

#include "platform/dispatch/Clock.hpp"
#include "platform/dispatch/DispatchQueue.hpp"

namespace platform {

struct DispatchTimer::State {
  std::mutex mutex;
  std::shared_ptr<DispatchQueue> queue;
  std::function<void()> handler;
  std::shared_ptr<Clock> clock;
  std::uint64_t scheduledId = 0;
  std::uint64_t generation = 0;  // bumped by schedule() and cancel(); stale firings see it
  DispatchTime deadline{};
  std::optional<std::chrono::nanoseconds> interval;
  bool cancelled = false;
};

namespace {

void fire(const std::weak_ptr<DispatchTimer::State>& weak, std::uint64_t generation);

void arm(const std::shared_ptr<DispatchTimer::State>& state, std::uint64_t generation) {
  std::weak_ptr<DispatchTimer::State> weak = state;
  state->scheduledId = state->clock->schedule(state->deadline, state->queue,
                                              [weak, generation] { fire(weak, generation); });
}

void fire(const std::weak_ptr<DispatchTimer::State>& weak, std::uint64_t generation) {
  auto state = weak.lock();
  if (!state) return;
  std::function<void()> handler;
  {
    std::lock_guard lock(state->mutex);
    if (state->cancelled || state->generation != generation) return;
    state->scheduledId = 0;
    handler = state->handler;
  }
  if (handler) handler();
  std::lock_guard lock(state->mutex);
  if (state->cancelled || state->generation != generation || !state->interval) return;
  // The next period after the one that fired; periods missed while the queue was busy are
  // merged into this one.
  auto interval = *state->interval;
  auto next = state->deadline + interval;
  auto now = state->clock->now();
  if (next <= now) next += ((now - next) / interval + 1) * interval;
  state->deadline = next;
  arm(state, generation);
}

}  // namespace

DispatchTimer::DispatchTimer(Passkey, std::shared_ptr<DispatchQueue> queue, std::function<void()> handler)
    : state_(std::make_shared<State>()) {
  state_->queue = std::move(queue);
  state_->handler = std::move(handler);
}

DispatchTimer::~DispatchTimer() { cancel(); }

std::shared_ptr<DispatchTimer> DispatchTimer::create(std::shared_ptr<DispatchQueue> queue,
                                                     std::function<void()> handler) {
  return std::make_shared<DispatchTimer>(Passkey{}, std::move(queue), std::move(handler));
}

void DispatchTimer::schedule(std::chrono::nanoseconds delay, std::optional<std::chrono::nanoseconds> interval) {
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled) return;
  if (state_->scheduledId != 0) state_->clock->cancelScheduled(state_->scheduledId);
  state_->clock = Clock::current();
  if (delay < std::chrono::nanoseconds::zero()) delay = std::chrono::nanoseconds::zero();
  // A period of zero would fire without end.
  if (interval && *interval < std::chrono::microseconds(1)) interval = std::chrono::microseconds(1);
  state_->interval = interval;
  state_->deadline = state_->clock->now() + delay;
  arm(state_, ++state_->generation);
}

void DispatchTimer::cancel() {
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled) return;
  state_->cancelled = true;
  ++state_->generation;
  if (state_->scheduledId != 0 && state_->clock) state_->clock->cancelScheduled(state_->scheduledId);
  state_->scheduledId = 0;
}

bool DispatchTimer::isCancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

}  // namespace platform
