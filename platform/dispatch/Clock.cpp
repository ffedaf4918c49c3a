#include "platform/dispatch/Clock.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/internal/Threads.hpp"

namespace platform {

namespace {

struct Entry {
  std::shared_ptr<DispatchQueue> queue;
  std::function<void()> work;
};

// Deadline order; the id breaks ties in scheduling order.
using Key = std::pair<DispatchTime, std::uint64_t>;

// Items on the monotonic clock, handed to their queues by one thread.
class SystemClock final : public Clock {
 public:
  SystemClock() {
    detail::spawnThread([this] { run(); });
  }

  TimePoint now() const override { return std::chrono::steady_clock::now(); }

  std::uint64_t schedule(TimePoint deadline, std::shared_ptr<DispatchQueue> queue,
                         std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    std::uint64_t id = ++lastId_;
    bool earliest = entries_.empty() || deadline < entries_.begin()->first.first;
    entries_.emplace(Key{deadline, id}, Entry{std::move(queue), std::move(work)});
    deadlines_[id] = deadline;
    if (earliest) changed_.notify_one();
    return id;
  }

  void cancelScheduled(std::uint64_t id) override {
    std::lock_guard lock(mutex_);
    auto it = deadlines_.find(id);
    if (it == deadlines_.end()) return;
    entries_.erase(Key{it->second, id});
    deadlines_.erase(it);
  }

 private:
  void run() {
    detail::setThreadName("dispatch.timers");
    std::unique_lock lock(mutex_);
    for (;;) {
      if (entries_.empty()) {
        changed_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      DispatchTime deadline = first->first.first;  // a copy: the entry may go while we wait
      if (deadline > now()) {
        changed_.wait_until(lock, deadline);
        continue;
      }
      Entry entry = std::move(first->second);
      deadlines_.erase(first->first.second);
      entries_.erase(first);
      lock.unlock();
      entry.queue->async(std::move(entry.work));
      entry = Entry{};
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<Key, Entry> entries_;
  std::map<std::uint64_t, DispatchTime> deadlines_;
  std::uint64_t lastId_ = 0;
};

std::mutex currentMutex;

std::shared_ptr<Clock>& currentClock() {
  static auto* clock = new std::shared_ptr<Clock>(Clock::system());
  return *clock;
}

}  // namespace

std::shared_ptr<Clock> Clock::system() {
  // Never destroyed: its thread outlives static destruction.
  static auto* clock = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *clock;
}

std::shared_ptr<Clock> Clock::current() {
  std::lock_guard lock(currentMutex);
  return currentClock();
}

void Clock::setCurrent(std::shared_ptr<Clock> clock) {
  if (!clock) clock = system();
  std::lock_guard lock(currentMutex);
  currentClock() = std::move(clock);
}

DispatchTime dispatchNow() { return Clock::current()->now(); }

struct FakeClock::State {
  mutable std::mutex mutex;
  TimePoint now;
  std::map<Key, Entry> entries;
  std::map<std::uint64_t, DispatchTime> deadlines;
  std::uint64_t lastId = 0;
};

FakeClock::FakeClock(TimePoint start) : state_(std::make_unique<State>()) { state_->now = start; }

FakeClock::~FakeClock() = default;

FakeClock::TimePoint FakeClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

std::uint64_t FakeClock::schedule(TimePoint deadline, std::shared_ptr<DispatchQueue> queue,
                                  std::function<void()> work) {
  std::lock_guard lock(state_->mutex);
  std::uint64_t id = ++state_->lastId;
  state_->entries.emplace(Key{deadline, id}, Entry{std::move(queue), std::move(work)});
  state_->deadlines[id] = deadline;
  return id;
}

void FakeClock::cancelScheduled(std::uint64_t id) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->deadlines.find(id);
  if (it == state_->deadlines.end()) return;
  state_->entries.erase(Key{it->second, id});
  state_->deadlines.erase(it);
}

void FakeClock::advance(Duration by) {
  TimePoint target;
  {
    std::lock_guard lock(state_->mutex);
    target = state_->now + by;
  }
  for (;;) {
    Entry entry;
    {
      std::lock_guard lock(state_->mutex);
      auto first = state_->entries.begin();
      if (first == state_->entries.end() || first->first.first > target) {
        if (state_->now < target) state_->now = target;
        return;
      }
      if (state_->now < first->first.first) state_->now = first->first.first;
      entry = std::move(first->second);
      state_->deadlines.erase(first->first.second);
      state_->entries.erase(first);
    }
    entry.queue->sync(entry.work);
  }
}

std::size_t FakeClock::pendingCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries.size();
}

}  // namespace platform
