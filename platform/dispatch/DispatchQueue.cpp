#include "platform/dispatch/DispatchQueue.hpp"

#include <glib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <map>
#include <mutex>

#include "platform/dispatch/DispatchGroup.hpp"
#include "platform/dispatch/DispatchWorkItem.hpp"
#include "platform/dispatch/internal/Threads.hpp"
#include "platform/dispatch/internal/WorkerPool.hpp"

namespace platform {

namespace {

// Hands a serial queue from its drainer to a thread waiting in sync().
struct SyncTurn {
  std::mutex mutex;
  std::condition_variable granted;
  bool ready = false;

  void grant() {
    std::lock_guard lock(mutex);
    ready = true;
    granted.notify_one();
  }
  void await() {
    std::unique_lock lock(mutex);
    granted.wait(lock, [this] { return ready; });
  }
};

struct Item {
  std::function<void()> block;
  std::shared_ptr<SyncTurn> turn;  // set for a sync() caller waiting its turn
};

}  // namespace

struct DispatchQueue::State {
  std::string label;
  Attributes attributes;
  QoS qos;
  bool isMain;

  mutable std::mutex specificMutex;
  std::map<const void*, std::shared_ptr<void>> specifics;

  std::mutex mutex;
  std::deque<Item> items;
  bool owned = false;          // serial: a drainer or a sync() caller holds the queue
  bool sourcePending = false;  // main: an idle source is attached
};

DispatchQueue::DispatchQueue(Passkey, std::string label, Attributes attributes, QoS qos, bool isMain)
    : state_(std::make_unique<State>()) {
  state_->label = std::move(label);
  state_->attributes = attributes;
  state_->qos = qos;
  state_->isMain = isMain;
}

DispatchQueue::~DispatchQueue() = default;

std::shared_ptr<DispatchQueue> DispatchQueue::create(std::string label, Attributes attributes, QoS qos) {
  return std::make_shared<DispatchQueue>(Passkey{}, std::move(label), attributes, qos, false);
}

std::shared_ptr<DispatchQueue> DispatchQueue::main() {
  // Never destroyed, so that work posted late in the process's life still finds it.
  static auto* queue = new std::shared_ptr<DispatchQueue>(std::make_shared<DispatchQueue>(
      Passkey{}, "com.corvantis.main-thread", Attributes::serial, QoS::userInteractive, true));
  return *queue;
}

namespace {

// No static table: work still running while the process exits may ask for a global queue
// after static objects are gone.
const char* globalQueueLabel(QoS qos) {
  switch (qos) {
    case QoS::background: return "global.background";
    case QoS::utility: return "global.utility";
    case QoS::userInitiated: return "global.initiated";
    case QoS::userInteractive: return "global.interactive";
    default: return "global.default";
  }
}

}  // namespace

std::shared_ptr<DispatchQueue> DispatchQueue::global(QoS qos) {
  static auto* mutex = new std::mutex();
  static auto* queues = new std::map<QoS, std::shared_ptr<DispatchQueue>>();
  if (qos == QoS::unspecified) qos = QoS::defaultQoS;
  std::lock_guard lock(*mutex);
  auto& queue = (*queues)[qos];
  if (!queue) queue = create(globalQueueLabel(qos), Attributes::concurrent, qos);
  return queue;
}

bool DispatchQueue::isMainThread() {
  return static_cast<pid_t>(syscall(SYS_gettid)) == getpid();
}

std::shared_ptr<DispatchQueue> DispatchQueue::current() {
  auto& stack = detail::queueStack();
  if (!stack.empty()) return stack.back()->shared_from_this();
  if (isMainThread()) return main();
  return nullptr;
}

bool DispatchQueue::isMainQueueCurrent() {
  auto& stack = detail::queueStack();
  if (!stack.empty()) return stack.back()->state_->isMain;
  return isMainThread();
}

const std::string& DispatchQueue::label() const { return state_->label; }
bool DispatchQueue::isSerial() const { return state_->attributes == Attributes::serial; }
QoS DispatchQueue::qos() const { return state_->qos; }

void DispatchQueue::setSpecificValue(const void* key, std::shared_ptr<void> value) {
  std::lock_guard lock(state_->specificMutex);
  if (value) {
    state_->specifics[key] = std::move(value);
  } else {
    state_->specifics.erase(key);
  }
}

std::shared_ptr<void> DispatchQueue::specificValue(const void* key) const {
  std::lock_guard lock(state_->specificMutex);
  auto it = state_->specifics.find(key);
  return it == state_->specifics.end() ? nullptr : it->second;
}

namespace {

void runOnQueue(DispatchQueue* queue, const std::function<void()>& block) {
  detail::QueueScope scope(queue);
  detail::runUncaught(block, "a block on queue \"" + queue->label() + "\"");
}

// Runs the main queue's items one per dispatch. The source may recurse, so that a nested main
// loop started by an item keeps draining the items behind it.
gboolean drainMainQueue(gpointer data) {
  auto* queue = static_cast<DispatchQueue*>(data);
  DispatchQueue::State& state = *queue->internalState();
  std::function<void()> block;
  {
    std::lock_guard lock(state.mutex);
    if (state.items.empty()) {
      state.sourcePending = false;
      return G_SOURCE_REMOVE;
    }
    block = std::move(state.items.front().block);
    state.items.pop_front();
  }
  runOnQueue(queue, block);
  return G_SOURCE_CONTINUE;
}

void attachMainSource(DispatchQueue* queue) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_can_recurse(source, TRUE);
  g_source_set_callback(source, drainMainQueue, queue, nullptr);
  g_source_set_static_name(source, "platform.dispatch.main");
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

// Runs a serial queue's items until it is empty or a sync() caller's turn comes.
void drainSerial(const std::shared_ptr<DispatchQueue>& queue) {
  DispatchQueue::State& state = *queue->internalState();
  detail::setThreadName(queue->label());
  for (;;) {
    Item item;
    {
      std::lock_guard lock(state.mutex);
      if (state.items.empty()) {
        state.owned = false;
        return;
      }
      item = std::move(state.items.front());
      state.items.pop_front();
    }
    if (item.turn) {
      // Ownership passes to the waiting caller, which hands it back in releaseSerial().
      item.turn->grant();
      return;
    }
    runOnQueue(queue.get(), item.block);
  }
}

void releaseSerial(const std::shared_ptr<DispatchQueue>& queue) {
  DispatchQueue::State& state = *queue->internalState();
  {
    std::lock_guard lock(state.mutex);
    if (state.items.empty()) {
      state.owned = false;
      return;
    }
  }
  detail::WorkerPool::shared().submit([queue] { drainSerial(queue); });
}

[[maybe_unused]] bool isRunningOn(const DispatchQueue* queue) {
  const auto& stack = detail::queueStack();
  return std::find(stack.begin(), stack.end(), queue) != stack.end();
}

}  // namespace

DispatchQueue::State* DispatchQueue::internalState() const { return state_.get(); }

void DispatchQueue::async(std::function<void()> block) {
  if (!block) return;
  if (state_->isMain) {
    bool attach = false;
    {
      std::lock_guard lock(state_->mutex);
      state_->items.push_back(Item{std::move(block), nullptr});
      if (!state_->sourcePending) attach = state_->sourcePending = true;
    }
    if (attach) attachMainSource(this);
    return;
  }
  auto self = shared_from_this();
  if (state_->attributes == Attributes::concurrent) {
    detail::WorkerPool::shared().submit([self, block = std::move(block)] {
      detail::setThreadName(self->label());
      runOnQueue(self.get(), block);
    });
    return;
  }
  bool start = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->items.push_back(Item{std::move(block), nullptr});
    if (!state_->owned) start = state_->owned = true;
  }
  if (start) detail::WorkerPool::shared().submit([self] { drainSerial(self); });
}

void DispatchQueue::async(std::shared_ptr<DispatchWorkItem> item) {
  if (!item) return;
  async([item = std::move(item)] { item->perform(); });
}

void DispatchQueue::async(const std::shared_ptr<DispatchGroup>& group, std::function<void()> block) {
  group->enter();
  async([group, block = std::move(block)] {
    struct Leave {
      DispatchGroup* group;
      ~Leave() { group->leave(); }
    } leave{group.get()};
    block();
  });
}

void DispatchQueue::sync(const std::function<void()>& block) {
  if (!block) return;
  if (state_->isMain) {
    if (isMainThread()) {
      detail::QueueScope scope(this);
      block();
      return;
    }
    struct Completion {
      std::mutex mutex;
      std::condition_variable done;
      bool finished = false;
      std::exception_ptr error;
    };
    auto completion = std::make_shared<Completion>();
    const std::function<void()>* target = &block;  // outlives the wait below
    async([completion, target] {
      std::exception_ptr error;
      try {
        (*target)();
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard lock(completion->mutex);
      completion->error = error;
      completion->finished = true;
      completion->done.notify_one();
    });
    std::unique_lock lock(completion->mutex);
    completion->done.wait(lock, [&] { return completion->finished; });
    if (completion->error) std::rethrow_exception(completion->error);
    return;
  }
  if (state_->attributes == Attributes::concurrent) {
    detail::QueueScope scope(this);
    block();
    return;
  }
#ifndef NDEBUG
  if (isRunningOn(this)) {
    std::fprintf(stderr,
                 "DispatchQueue: sync onto serial queue \"%s\" from a block already running on it: "
                 "this deadlocks.\n",
                 state_->label.c_str());
    std::fflush(stderr);
    std::abort();
  }
#endif
  auto self = shared_from_this();
  std::shared_ptr<SyncTurn> turn;
  bool startDrain = false;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->owned) {
      state_->owned = true;
      if (!state_->items.empty()) {
        // Earlier work runs first; we wait behind it.
        turn = std::make_shared<SyncTurn>();
        state_->items.push_back(Item{nullptr, turn});
        startDrain = true;
      }
    } else {
      turn = std::make_shared<SyncTurn>();
      state_->items.push_back(Item{nullptr, turn});
    }
  }
  if (startDrain) detail::WorkerPool::shared().submit([self] { drainSerial(self); });
  if (turn) turn->await();
  struct Release {
    std::shared_ptr<DispatchQueue> queue;
    ~Release() { releaseSerial(queue); }
  } release{self};
  detail::QueueScope scope(this);
  block();
}

void DispatchQueue::sync(const std::shared_ptr<DispatchWorkItem>& item) {
  if (!item) return;
  sync([&item] { item->perform(); });
}

void DispatchQueue::asyncAfter(std::chrono::nanoseconds delay, std::function<void()> block) {
  auto clock = Clock::current();
  clock->schedule(clock->now() + delay, shared_from_this(), std::move(block));
}

void DispatchQueue::asyncAfter(std::chrono::nanoseconds delay, std::shared_ptr<DispatchWorkItem> item) {
  if (!item) return;
  asyncAfter(delay, [item = std::move(item)] { item->perform(); });
}

void DispatchQueue::asyncAfter(DispatchTime deadline, std::function<void()> block) {
  Clock::current()->schedule(deadline, shared_from_this(), std::move(block));
}

void DispatchQueue::asyncAfter(DispatchTime deadline, std::shared_ptr<DispatchWorkItem> item) {
  if (!item) return;
  asyncAfter(deadline, [item = std::move(item)] { item->perform(); });
}

}  // namespace platform
