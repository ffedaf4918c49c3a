// Delivers Unix signals as queue work instead of asynchronous handlers (via signalfd).
//
//   auto source = platform::SignalSource::create(SIGTERM, platform::DispatchQueue::main(),
//                                                [] { ... shut down ... });
//   ...
//   source->cancel();
//
// create() blocks the signal in the calling thread; the dispatch worker threads block it
// already. Make signal sources on the main thread before starting other threads of your own,
// or those threads may still take the signal its default way. The signal stays blocked after
// cancel(), so a later one waits unseen instead of taking its default action.
// Child processes inherit a blocked mask: whoever spawns from a dispatch worker thread (or from
// a thread that made a signal source) resets it in the child (POSIX_SPAWN_SETSIGMASK).
#pragma once

#include <functional>
#include <memory>

namespace platform {

class DispatchQueue;

class SignalSource {
 public:
  // Throws std::system_error when the signal cannot be watched.
  static std::shared_ptr<SignalSource> create(int signalNumber,
                                              std::shared_ptr<DispatchQueue> queue,
                                              std::function<void()> handler);

  ~SignalSource();
  SignalSource(const SignalSource&) = delete;
  SignalSource& operator=(const SignalSource&) = delete;

  int signalNumber() const;
  void cancel();
  bool isCancelled() const;

  struct State;  // internal

 private:
  struct Passkey {};

 public:
  SignalSource(Passkey, int signalNumber);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform
