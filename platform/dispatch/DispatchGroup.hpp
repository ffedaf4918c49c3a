// Counts outstanding work and reports when all of it is done.
//
//   auto group = platform::DispatchGroup::create();
//   queue->async(group, [] { ... });      // or group->enter() ... group->leave()
//   group->notify(platform::DispatchQueue::main(), [] { ... });
//   bool done = group->wait(std::chrono::seconds(5));
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace platform {

class DispatchQueue;

class DispatchGroup {
 public:
  static std::shared_ptr<DispatchGroup> create();

  ~DispatchGroup();
  DispatchGroup(const DispatchGroup&) = delete;
  DispatchGroup& operator=(const DispatchGroup&) = delete;

  void enter();
  // More leave() than enter() calls is a programming error and aborts.
  void leave();

  void wait();
  // false when the timeout passed with work still outstanding.
  bool wait(std::chrono::nanoseconds timeout);
  // Queues `block` on `queue` when the count next reaches zero (at once if it is zero now).
  void notify(std::shared_ptr<DispatchQueue> queue, std::function<void()> block);

  struct State;  // internal

 private:
  struct Passkey {};

 public:
  explicit DispatchGroup(Passkey);

 private:
  std::unique_ptr<State> state_;
};

}  // namespace platform
