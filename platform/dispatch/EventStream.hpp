// A stream of values from producers to one consumer, bounded to the newest N unread values.
//
//   platform::EventStream<int> stream(8);         // copies share one stream
//   producer:  stream.yield(1); ... stream.finish();
//   consumer:  while (auto v = stream.next()) { ... }      // blocks; nullopt once finished
//         or:  stream.next(deadline, token)                 // nullopt on deadline or cancel too
//         or:  stream.forEach(queue, [](int v) { ... }, [] { ... finished ... });
//
// When the consumer falls behind, the oldest unread values are dropped. Values buffered before
// finish() are still delivered; after finish() yield() drops its value and returns false.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/dispatch/CancellationToken.hpp"
#include "platform/dispatch/DispatchQueue.hpp"

namespace platform {

template <typename T>
class EventStream {
 public:
  static constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

  // Keeps at most `newest` unread values (0 keeps only what a waiting next() takes at once).
  explicit EventStream(std::size_t newest = unbounded) : state_(std::make_shared<State>()) {
    state_->limit = newest;
  }

  bool yield(T value) const {
    std::unique_lock lock(state_->mutex);
    if (state_->finished) return false;
    state_->buffer.push_back(std::move(value));
    trim(lock);
    state_->changed.notify_one();
    scheduleDelivery(lock);
    return true;
  }

  void finish() const {
    std::unique_lock lock(state_->mutex);
    if (state_->finished) return;
    state_->finished = true;
    state_->changed.notify_all();
    scheduleDelivery(lock);
  }

  bool isFinished() const {
    std::lock_guard lock(state_->mutex);
    return state_->finished;
  }

  std::size_t bufferedCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->buffer.size();
  }

  // The next value; nullopt once finished and drained, when the deadline passes, or when the
  // token is cancelled.
  std::optional<T> next(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                        const CancellationToken& token = CancellationToken::none()) const {
    auto state = state_;
    auto callback = token.onCancel([state] {
      std::lock_guard lock(state->mutex);
      state->changed.notify_all();
    });
    std::optional<T> result;
    {
      std::unique_lock lock(state->mutex);
      ++state->waiting;
      auto ready = [&] { return !state->buffer.empty() || state->finished || token.isCancelled(); };
      if (deadline) {
        state->changed.wait_until(lock, *deadline, ready);
      } else {
        state->changed.wait(lock, ready);
      }
      --state->waiting;
      if (!state->buffer.empty() && !token.isCancelled()) {
        result.emplace(std::move(state->buffer.front()));
        state->buffer.pop_front();
      }
      trim(lock);
    }
    if (callback != 0) token.removeOnCancel(callback);
    return result;
  }

  // Delivers every value, buffered ones first, in order on `queue`, then `onFinish` once
  // finished. Use either this or next(), not both.
  void forEach(std::shared_ptr<DispatchQueue> queue, std::function<void(T)> handler,
               std::function<void()> onFinish = {}) const {
    std::unique_lock lock(state_->mutex);
    state_->queue = std::move(queue);
    state_->handler = std::move(handler);
    state_->onFinish = std::move(onFinish);
    scheduleDelivery(lock);
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<T> buffer;
    std::size_t limit = unbounded;
    std::size_t waiting = 0;
    bool finished = false;
    std::shared_ptr<DispatchQueue> queue;
    std::function<void(T)> handler;
    std::function<void()> onFinish;
    bool deliveryScheduled = false;
    bool finishDelivered = false;
  };

  void trim(std::unique_lock<std::mutex>&) const {
    // A next() already waiting takes its value straight away, so it does not count against
    // the limit.
    std::size_t keep = state_->limit;
    if (state_->waiting > 0 && keep < state_->waiting) keep = state_->waiting;
    while (state_->buffer.size() > keep) state_->buffer.pop_front();
  }

  void scheduleDelivery(std::unique_lock<std::mutex>&) const {
    if (!state_->handler || state_->deliveryScheduled || state_->finishDelivered) return;
    if (state_->buffer.empty() && !state_->finished) return;
    state_->deliveryScheduled = true;
    auto state = state_;
    state_->queue->async([state] { deliver(state); });
  }

  static void deliver(const std::shared_ptr<State>& state) {
    for (;;) {
      std::unique_lock lock(state->mutex);
      if (!state->buffer.empty()) {
        T value = std::move(state->buffer.front());
        state->buffer.pop_front();
        auto handler = state->handler;
        lock.unlock();
        handler(std::move(value));
        continue;
      }
      state->deliveryScheduled = false;
      if (state->finished && !state->finishDelivered) {
        state->finishDelivered = true;
        auto onFinish = std::move(state->onFinish);
        state->handler = nullptr;
        lock.unlock();
        if (onFinish) onFinish();
      }
      return;
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace platform
