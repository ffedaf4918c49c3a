// Cooperative cancellation for blocking calls and tasks.
//
//   platform::CancellationToken token;             // copies share one state
//   auto id = token.onCancel([] { ... wake the wait ... });
//   token.cancel();                                  // runs the callbacks once, on this thread
//   token.removeOnCancel(id);
//
// Blocking calls take `const CancellationToken& token = CancellationToken::none()`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

class CancellationToken {
 public:
  using CallbackId = std::uint64_t;

  CancellationToken();

  // A token that is never cancelled (cancel() on it does nothing).
  static const CancellationToken& none();

  void cancel() const;
  bool isCancelled() const;
  // Runs `callback` when the token is cancelled, at once (on this thread) if it already is.
  // Returns 0 in that case, otherwise an id for removeOnCancel.
  CallbackId onCancel(std::function<void()> callback) const;
  // After it returns the callback will not start (it may be running on the cancelling thread).
  void removeOnCancel(CallbackId id) const;

  bool operator==(const CancellationToken& other) const { return state_ == other.state_; }

  struct State;  // internal

 private:
  explicit CancellationToken(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace platform
