// Task helpers of the library: every independent piece of work is a platform::Task of its
// own thread, so a blocking read or a sleep never starves another.
//
//   auto race = obfuscation::FirstOfTwo<Data>::start(readLeft, readRight);
//   auto first = race.wait();            // whichever ended first, value or error
//   ... close, cancel and join the other, in the order the caller needs ...
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "platform/dispatch/CancellationToken.hpp"
#include "platform/dispatch/Task.hpp"

namespace obfuscation {

// Sleeps, ending early with VpnObfsError::cancelled when the token is cancelled.
void sleepNanoseconds(std::uint64_t nanoseconds, const platform::CancellationToken& token);

// Resumed exactly once, from any thread, with a value or an error; a second resume is a
// programming error and ends the program.
template <typename T>
class OneShotContinuation {
 public:
  void resume(T value) { settle(std::move(value)); }
  void resume(std::exception_ptr error) { settle(std::move(error)); }

  // Blocks until resumed; gives the value or throws the error.
  T wait() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->outcome.has_value(); });
    if (auto* error = std::get_if<std::exception_ptr>(&*state_->outcome)) std::rethrow_exception(*error);
    return std::get<T>(*state_->outcome);
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::variant<T, std::exception_ptr>> outcome;
  };

  template <typename V>
  void settle(V outcome) {
    std::lock_guard lock(state_->mutex);
    if (state_->outcome) {
      std::fputs("OneShotContinuation resumed twice\n", stderr);
      std::abort();
    }
    state_->outcome.emplace(std::move(outcome));
    state_->changed.notify_all();
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Two tasks raced; wait() gives the first to finish. The other keeps running until the caller
// ends it (close what it waits on, cancel it, join it).
template <typename T>
class FirstOfTwo {
 public:
  struct Result {
    int index;  // 0 or 1
    std::variant<T, std::exception_ptr> outcome;
    // The value, or the error thrown.
    T get() const {
      if (auto* error = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*error);
      return std::get<T>(outcome);
    }
  };
  using Work = std::function<T(const platform::CancellationToken&)>;

  static FirstOfTwo start(Work first, Work second) {
    FirstOfTwo group;
    auto state = group.state_;
    const auto launch = [state](int index, Work work) {
      return platform::Task::detached([state, index, work = std::move(work)](const platform::CancellationToken& token) {
        std::variant<T, std::exception_ptr> outcome;
        try {
          outcome = work(token);
        } catch (...) {
          outcome = std::current_exception();
        }
        std::lock_guard lock(state->mutex);
        if (!state->first) {
          state->first = Result{index, std::move(outcome)};
          state->changed.notify_all();
        }
      });
    };
    group.tasks_[0] = launch(0, std::move(first));
    group.tasks_[1] = launch(1, std::move(second));
    return group;
  }

  Result wait() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->first.has_value(); });
    return *state_->first;
  }

  const std::shared_ptr<platform::Task>& task(int index) const { return tasks_[index]; }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Result> first;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::shared_ptr<platform::Task> tasks_[2];
};

}  // namespace obfuscation
