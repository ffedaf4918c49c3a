// Animation groups and the timers that drive them, all on the main queue and on the dispatch
// clock (so a test's FakeClock drives them):
//
//   AnimationContext::runAnimationGroup([&](AnimationContext& c) {
//     c.setDuration(0.2);
//     window->animator().setAlphaValue(0);
//   }, [=] { window->orderOut(); });
//
// With duration 0 (the default) changes take effect at once and the completion runs before
// runAnimationGroup returns. Otherwise values step towards their targets every 1/60 s and the
// completion runs on the main queue when the duration has passed. A new animation of the same
// property of the same object replaces the running one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class DispatchTimer;

class AnimationContext {
 public:
  static void runAnimationGroup(const std::function<void(AnimationContext&)>& changes,
                                std::function<void()> completion = {});
  // The innermost running group; null outside one.
  static AnimationContext* current();

  double duration() const { return duration_; }
  void setDuration(double seconds) { duration_ = seconds < 0 ? 0 : seconds; }

 private:
  double duration_ = 0;
};

namespace Animation {
// Moves `from` to `to` over the current group's duration, calling `apply` with each step
// (with the target at the end); at once outside a group or with duration 0.
void animate(const void* object, const std::string& property, std::vector<double> from,
             std::vector<double> to, std::function<void(const std::vector<double>&)> apply);
void cancelAll(const void* object);
std::size_t runningCount();
}  // namespace Animation

// A timer on the main loop, in seconds.
class Timer {
 public:
  static std::shared_ptr<Timer> scheduledTimer(double interval, bool repeats,
                                               std::function<void(Timer&)> block);
  ~Timer();
  void invalidate();
  bool isValid() const { return valid_; }
  // Runs the block now, outside the schedule; a one-shot timer is then spent.
  void fire();
  double timeInterval() const { return interval_; }

 private:
  Timer() = default;
  double interval_ = 0;
  bool repeats_ = false;
  bool valid_ = true;
  std::function<void(Timer&)> block_;
  std::shared_ptr<DispatchTimer> timer_;
};

}  // namespace platform
