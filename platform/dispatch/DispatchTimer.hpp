// One-shot and repeating timers whose handler runs on a queue.
//
//   auto timer = platform::DispatchTimer::create(queue, [] { ... });
//   timer->schedule(std::chrono::seconds(0), std::chrono::seconds(60));  // now, then every 60 s
//   ...
//   timer->cancel();
//
// The timer runs on Clock::current() as of schedule(). Releasing the last reference stops it,
// as does cancel(); a handler already running finishes. Firings that fall behind (a busy
// queue) are merged, not queued up; the handler never runs concurrently with itself.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace platform {

class DispatchQueue;

class DispatchTimer : public std::enable_shared_from_this<DispatchTimer> {
 public:
  static std::shared_ptr<DispatchTimer> create(std::shared_ptr<DispatchQueue> queue,
                                               std::function<void()> handler);

  ~DispatchTimer();
  DispatchTimer(const DispatchTimer&) = delete;
  DispatchTimer& operator=(const DispatchTimer&) = delete;

  // First firing after `delay` (0 fires at once), then every `interval` if one is given.
  // Calling it again replaces the earlier schedule.
  void schedule(std::chrono::nanoseconds delay,
                std::optional<std::chrono::nanoseconds> interval = std::nullopt);
  void cancel();
  bool isCancelled() const;

  struct State;  // internal

 private:
  struct Passkey {};

 public:
  DispatchTimer(Passkey, std::shared_ptr<DispatchQueue> queue, std::function<void()> handler);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform
