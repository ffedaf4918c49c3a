// Serial and concurrent work queues in the manner of Grand Central Dispatch.
//
//   auto queue = platform::DispatchQueue::create("com.corvantis.Tamberlyn.example");
//   queue->async([] { ... });                          // runs later on a worker thread
//   int n = queue->syncResult([] { return 42; });      // runs now on this thread, serialised
//   queue->asyncAfter(std::chrono::seconds(2), [] { ... });
//   platform::DispatchQueue::main()->async([] { ... });  // drained by GLib's main loop
//
// Serial queues run one block at a time, in order. Worker threads take the label of the queue
// whose work they run as their name (first 15 characters), and block the asynchronous signals
// so that SignalSource sees them (see SignalSource.hpp about child processes).
//
// sync() runs the block on the calling thread once the queue's earlier work is done, and keeps
// the queue's other work out while it runs. The exception is the main queue: sync() from
// another thread hands the block to the main thread and waits; sync() on the main thread runs
// the block at once. sync() onto a serial queue from a block already running on it deadlocks,
// as in GCD; debug builds say so and abort. Exceptions thrown by a sync block reach the caller;
// an exception escaping an async block ends the program.
//
// Queue-specific values: keep a `static const DispatchSpecificKey<T> key;`, call
// queue->setSpecific(key, value), and read the running queue's value with
// DispatchQueue::getCurrentSpecific(key).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/dispatch/Clock.hpp"

namespace platform {

class DispatchWorkItem;
class DispatchGroup;

enum class QoS { background, utility, defaultQoS, userInitiated, userInteractive, unspecified };

// Identity of a queue-specific value. Its address is the key, so it cannot be copied.
template <typename T>
class DispatchSpecificKey {
 public:
  DispatchSpecificKey() = default;
  DispatchSpecificKey(const DispatchSpecificKey&) = delete;
  DispatchSpecificKey& operator=(const DispatchSpecificKey&) = delete;
  const void* id() const { return this; }

 private:
  char unused_ = 0;  // gives every key its own address
};

class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
 public:
  enum class Attributes { serial, concurrent };

  static std::shared_ptr<DispatchQueue> create(std::string label,
                                               Attributes attributes = Attributes::serial,
                                               QoS qos = QoS::unspecified);
  // The main queue; its work runs on the main thread (the process's first thread) whenever
  // GLib's default main context is iterated, e.g. by RunLoop::main().run().
  static std::shared_ptr<DispatchQueue> main();
  // The shared concurrent queue for a quality of service.
  static std::shared_ptr<DispatchQueue> global(QoS qos = QoS::defaultQoS);

  // The queue whose work is running on this thread (the innermost, for nested sync); the main
  // queue on the main thread outside other queues' work; nullptr on other threads.
  static std::shared_ptr<DispatchQueue> current();
  static bool isMainQueueCurrent();
  static bool isMainThread();

  ~DispatchQueue();
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  const std::string& label() const;
  bool isSerial() const;
  QoS qos() const;

  void async(std::function<void()> block);
  void async(std::shared_ptr<DispatchWorkItem> item);
  // The group is entered now and left when the block has run.
  void async(const std::shared_ptr<DispatchGroup>& group, std::function<void()> block);

  void sync(const std::function<void()>& block);
  void sync(const std::shared_ptr<DispatchWorkItem>& item);
  // sync() that hands back the block's value.
  template <typename F>
  auto syncResult(F&& f) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      sync([&] { f(); });
    } else {
      std::optional<R> result;
      sync([&] { result.emplace(f()); });
      return std::move(*result);
    }
  }

  // On Clock::current(); a deadline is a point on that clock (see dispatchNow()).
  void asyncAfter(std::chrono::nanoseconds delay, std::function<void()> block);
  void asyncAfter(std::chrono::nanoseconds delay, std::shared_ptr<DispatchWorkItem> item);
  void asyncAfter(DispatchTime deadline, std::function<void()> block);
  void asyncAfter(DispatchTime deadline, std::shared_ptr<DispatchWorkItem> item);

  template <typename T>
  void setSpecific(const DispatchSpecificKey<T>& key, T value) {
    setSpecificValue(key.id(), std::make_shared<T>(std::move(value)));
  }
  template <typename T>
  void clearSpecific(const DispatchSpecificKey<T>& key) {
    setSpecificValue(key.id(), nullptr);
  }
  // This queue's value for the key.
  template <typename T>
  std::optional<T> getSpecific(const DispatchSpecificKey<T>& key) const {
    auto value = specificValue(key.id());
    if (!value) return std::nullopt;
    return *std::static_pointer_cast<T>(value);
  }
  // The value for the key of the queue running the caller (see current()).
  template <typename T>
  static std::optional<T> getCurrentSpecific(const DispatchSpecificKey<T>& key) {
    auto queue = current();
    if (!queue) return std::nullopt;
    return queue->getSpecific(key);
  }

  struct State;  // internal
  State* internalState() const;

 private:
  struct Passkey {};

 public:
  DispatchQueue(Passkey, std::string label, Attributes attributes, QoS qos, bool isMain);

 private:
  void setSpecificValue(const void* key, std::shared_ptr<void> value);
  std::shared_ptr<void> specificValue(const void* key) const;

  std::unique_ptr<State> state_;
};

}  // namespace platform
