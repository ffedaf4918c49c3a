// A block that can be cancelled before it runs, and waited for.
//
//   auto item = platform::DispatchWorkItem::create([] { ... });
//   queue->asyncAfter(std::chrono::seconds(10), item);
//   item->cancel();              // it will not run if it has not started
//
// wait() returns once the block has run, or once the item is cancelled without having started.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace platform {

class DispatchQueue;

class DispatchWorkItem : public std::enable_shared_from_this<DispatchWorkItem> {
 public:
  static std::shared_ptr<DispatchWorkItem> create(std::function<void()> block);

  ~DispatchWorkItem();
  DispatchWorkItem(const DispatchWorkItem&) = delete;
  DispatchWorkItem& operator=(const DispatchWorkItem&) = delete;

  // Runs the block on this thread unless cancelled; at most once.
  void perform();
  // A block already running finishes; one not started never runs.
  void cancel();
  bool isCancelled() const;

  void wait();
  // false when the timeout passed first.
  bool wait(std::chrono::nanoseconds timeout);
  // `block` is queued on `queue` once the item has run or been cancelled.
  void notify(std::shared_ptr<DispatchQueue> queue, std::function<void()> block);

  struct State;  // internal

 private:
  struct Passkey {};

 public:
  DispatchWorkItem(Passkey, std::function<void()> block);

 private:
  std::unique_ptr<State> state_;
};

}  // namespace platform
