#include "platform/ui/Animation.hpp"

#include <map>

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/DispatchTimer.hpp"

namespace platform {

namespace {

constexpr auto kFrameInterval = std::chrono::nanoseconds(1'000'000'000 / 60);

// A group's completion waits for the last of its animations, finished or stopped.
struct GroupState {
  int pending = 0;
  std::function<void()> completion;
  bool closed = false;  // runAnimationGroup has returned
};

void animationEnded(const std::shared_ptr<GroupState>& g, bool async) {
  if (!g || --g->pending > 0 || !g->closed || !g->completion) return;
  auto completion = std::move(g->completion);
  g->completion = nullptr;
  if (async)
    DispatchQueue::main()->async(std::move(completion));
  else
    completion();
}

struct OpenGroup {
  AnimationContext* context;
  std::shared_ptr<GroupState> state;
};
std::vector<OpenGroup>& groupStack() {
  static std::vector<OpenGroup> stack;
  return stack;
}

struct Running {
  std::shared_ptr<GroupState> group;
  std::shared_ptr<DispatchTimer> timer;
  DispatchTime start;
  double duration;
  std::vector<double> from, to;
  std::function<void(const std::vector<double>&)> apply;
};

using Key = std::pair<const void*, std::string>;
std::map<Key, std::shared_ptr<Running>>& running() {
  static std::map<Key, std::shared_ptr<Running>> map;
  return map;
}

void finish(const Key& key, const std::shared_ptr<Running>& r) {
  auto& map = running();
  auto it = map.find(key);
  if (it == map.end() || it->second != r) return;
  map.erase(it);
  r->timer->cancel();
  r->apply(r->to);
  animationEnded(r->group, false);
}

void step(const Key& key, const std::weak_ptr<Running>& weak) {
  auto r = weak.lock();
  if (!r) return;
  double elapsed = std::chrono::duration<double>(dispatchNow() - r->start).count();
  if (elapsed >= r->duration) {
    finish(key, r);
    return;
  }
  // Ease in and out, as desktop animations do by default.
  double t = elapsed / r->duration;
  double eased = t * t * (3 - 2 * t);
  std::vector<double> v(r->from.size());
  for (size_t i = 0; i < v.size(); ++i) v[i] = r->from[i] + (r->to[i] - r->from[i]) * eased;
  r->apply(v);
}

std::chrono::nanoseconds toDuration(double seconds) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

}  // namespace

void AnimationContext::runAnimationGroup(const std::function<void(AnimationContext&)>& changes,
                                         std::function<void()> completion) {
  AnimationContext context;
  auto state = std::make_shared<GroupState>();
  groupStack().push_back({&context, state});
  changes(context);
  groupStack().pop_back();
  state->closed = true;
  if (!completion) return;
  if (state->pending > 0) {
    state->completion = std::move(completion);
    return;
  }
  if (context.duration_ <= 0) {
    completion();
    return;
  }
  // Nothing animates, but the group still takes its time.
  DispatchQueue::main()->asyncAfter(toDuration(context.duration_), std::move(completion));
}

AnimationContext* AnimationContext::current() {
  auto& stack = groupStack();
  return stack.empty() ? nullptr : stack.back().context;
}

namespace Animation {

void animate(const void* object, const std::string& property, std::vector<double> from,
             std::vector<double> to, std::function<void(const std::vector<double>&)> apply) {
  Key key{object, property};
  auto& map = running();
  if (auto it = map.find(key); it != map.end()) {
    auto replaced = it->second;
    replaced->timer->cancel();
    map.erase(it);
    animationEnded(replaced->group, true);
  }
  AnimationContext* group = AnimationContext::current();
  double duration = group ? group->duration() : 0;
  if (duration <= 0 || from.size() != to.size()) {
    apply(to);
    return;
  }
  auto r = std::make_shared<Running>();
  r->start = dispatchNow();
  r->duration = duration;
  r->from = std::move(from);
  r->to = std::move(to);
  r->apply = std::move(apply);
  r->group = groupStack().back().state;
  ++r->group->pending;
  std::weak_ptr<Running> weak = r;
  r->timer = DispatchTimer::create(DispatchQueue::main(), [key, weak] { step(key, weak); });
  map[key] = r;
  r->timer->schedule(kFrameInterval, kFrameInterval);
  // The end comes at the duration exactly, not at the next frame after it.
  DispatchQueue::main()->asyncAfter(toDuration(duration), [key, weak] {
    if (auto running = weak.lock()) finish(key, running);
  });
}

void cancelAll(const void* object) {
  auto& map = running();
  for (auto it = map.begin(); it != map.end();) {
    if (it->first.first == object) {
      auto stopped = it->second;
      stopped->timer->cancel();
      it = map.erase(it);
      animationEnded(stopped->group, true);
    } else {
      ++it;
    }
  }
}

std::size_t runningCount() { return running().size(); }

}  // namespace Animation

std::shared_ptr<Timer> Timer::scheduledTimer(double interval, bool repeats, std::function<void(Timer&)> block) {
  std::shared_ptr<Timer> timer(new Timer());
  timer->interval_ = interval;
  timer->repeats_ = repeats;
  timer->block_ = std::move(block);
  std::weak_ptr<Timer> weak = timer;
  timer->timer_ = DispatchTimer::create(DispatchQueue::main(), [weak] {
    if (auto t = weak.lock()) t->fire();
  });
  auto period = toDuration(interval > 0 ? interval : 0.0001);
  if (repeats)
    timer->timer_->schedule(period, period);
  else
    timer->timer_->schedule(period);
  return timer;
}

Timer::~Timer() {
  if (timer_) timer_->cancel();
}

void Timer::invalidate() {
  valid_ = false;
  if (timer_) timer_->cancel();
}

void Timer::fire() {
  if (!valid_) return;
  if (!repeats_) invalidate();
  auto block = block_;  // the block may drop the timer
  if (block) block(*this);
}

}  // namespace platform
