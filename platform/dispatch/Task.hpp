// Detached background work with a cancellation token.
//
//   auto task = platform::Task::detached([](const platform::CancellationToken& token) {
//     while (!token.isCancelled()) { ... }
//   });
//   task->cancel();   // trips the token; the work decides when to stop
//   task->wait();
//
// The work runs on a dispatch worker thread of its own. An exception escaping it ends the
// program.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/dispatch/CancellationToken.hpp"

namespace platform {

class Task {
 public:
  static std::shared_ptr<Task> detached(std::function<void(const CancellationToken&)> work);

  ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  void cancel();
  bool isCancelled() const;
  const CancellationToken& token() const;

  bool isFinished() const;
  void wait();
  // false when the timeout passed first.
  bool wait(std::chrono::nanoseconds timeout);

  struct State;  // internal

 private:
  struct Passkey {};

 public:
  explicit Task(Passkey);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform
