// The main thread's loop: GLib's default main context, which also drains the main queue.
//
//   int main() {
//     ... set up ...
//     platform::RunLoop::main().run();   // until RunLoop::main().stop()
//   }
//
// run() may be nested (a modal session or alert): the inner run keeps draining the main queue,
// timers and sources until its own stop(). runUntil() is the modal form for a condition.
// Only the main thread may run it; stop() may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace platform {

class RunLoop {
 public:
  static RunLoop& main();

  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  void run();
  // Ends the innermost run(); without a run going it does nothing.
  void stop();
  // Iterates the loop until `done()` is true (checked after each event) or the timeout passes;
  // returns done()'s last value.
  bool runUntil(const std::function<bool()>& done,
                std::optional<std::chrono::nanoseconds> timeout = std::nullopt);
  // Handles whatever is ready now without waiting; true if anything was handled.
  bool runOnce();
  // How many run() or runUntil() calls are active.
  int depth() const;

 private:
  RunLoop() = default;
};

}  // namespace platform
