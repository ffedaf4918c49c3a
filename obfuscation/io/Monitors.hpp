// Watchers of the process's surroundings for a caller that wants them; the service starts
// neither.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/dispatch/EventStream.hpp"
#include "platform/dispatch/SignalSource.hpp"
#include "platform/dispatch/Task.hpp"

namespace obfuscation {

class ParentProcessMonitor {
 public:
  explicit ParentProcessMonitor(std::int32_t parentPID = static_cast<std::int32_t>(getppid()),
                                std::uint64_t intervalNanoseconds = 1'000'000'000)
      : parentPID_(parentPID), intervalNanoseconds_(intervalNanoseconds) {}

  // Checks at once, then every interval; calls onParentExit once when the parent is gone. A
  // cancelled task ends without calling it.
  std::shared_ptr<platform::Task> start(std::function<void()> onParentExit) const;

 private:
  std::int32_t parentPID_;
  std::uint64_t intervalNanoseconds_;
};

// SIGINT and SIGTERM as numbers in a stream. The signals stay blocked, so they never take
// their default action, also after the stream is finished.
class SignalStream {
 public:
  SignalStream(platform::EventStream<std::int32_t> stream, std::shared_ptr<platform::SignalSource> interrupt,
               std::shared_ptr<platform::SignalSource> terminate)
      : stream_(std::move(stream)), interrupt_(std::move(interrupt)), terminate_(std::move(terminate)) {}
  ~SignalStream() { finish(); }
  SignalStream(const SignalStream&) = delete;
  SignalStream& operator=(const SignalStream&) = delete;

  const platform::EventStream<std::int32_t>& stream() const { return stream_; }
  // Ends the stream and stops watching.
  void finish();

 private:
  platform::EventStream<std::int32_t> stream_;
  std::shared_ptr<platform::SignalSource> interrupt_;
  std::shared_ptr<platform::SignalSource> terminate_;
};

namespace SignalMonitor {
// Make it on the main thread before other threads of your own start (see SignalSource).
std::unique_ptr<SignalStream> makeSignalStream();
}  // namespace SignalMonitor

}  // namespace obfuscation
