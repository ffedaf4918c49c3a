#include "obfuscation/io/Monitors.hpp"

#include <csignal>

#include "obfuscation/core/Tasks.hpp"
#include "platform/dispatch/DispatchQueue.hpp"

namespace obfuscation {

std::shared_ptr<platform::Task> ParentProcessMonitor::start(std::function<void()> onParentExit) const {
  const std::int32_t parent = parentPID_;
  const std::uint64_t interval = intervalNanoseconds_;
  return platform::Task::detached([parent, interval, onParentExit = std::move(onParentExit)](
                                      const platform::CancellationToken& token) {
    for (;;) {
      if (token.isCancelled()) return;
      if (getppid() != parent || kill(parent, 0) != 0) {
        onParentExit();
        return;
      }
      try {
        sleepNanoseconds(interval, token);
      } catch (...) {
        // Cancellation ends the sleep; the loop head sees it.
      }
    }
  });
}

void SignalStream::finish() {
  stream_.finish();
  interrupt_->cancel();
  terminate_->cancel();
}

std::unique_ptr<SignalStream> SignalMonitor::makeSignalStream() {
  // The sources block both signals, which keeps their default action away. Setting them to
  // ignore as well would make Linux discard them before the sources could read them.
  platform::EventStream<std::int32_t> stream;
  auto queue = platform::DispatchQueue::create("vpnobfs.signal-monitor");
  auto interrupt = platform::SignalSource::create(SIGINT, queue, [stream] { stream.yield(SIGINT); });
  auto terminate = platform::SignalSource::create(SIGTERM, queue, [stream] { stream.yield(SIGTERM); });
  return std::make_unique<SignalStream>(stream, std::move(interrupt), std::move(terminate));
}

}  // namespace obfuscation
