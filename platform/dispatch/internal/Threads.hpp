// Thread helpers shared by the dispatch layer (not for use outside platform/dispatch).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace platform {
class DispatchQueue;
}

namespace platform::detail {

// Starts a detached thread with the asynchronous signals blocked, so that signal sources
// (signalfd) see them instead of a worker thread taking their default action.
void spawnThread(std::function<void()> body);

// Names the calling thread (first 15 characters), skipping the call when nothing changes.
void setThreadName(std::string_view name);

// The queues whose work runs on this thread, innermost last.
std::vector<DispatchQueue*>& queueStack();

// Pushes a queue for the scope of a block.
class QueueScope {
 public:
  explicit QueueScope(DispatchQueue* queue) { queueStack().push_back(queue); }
  ~QueueScope() { queueStack().pop_back(); }
  QueueScope(const QueueScope&) = delete;
  QueueScope& operator=(const QueueScope&) = delete;
};

// The point `timeout` from now, or nothing when that lies beyond the clock's range (a
// "forever" timeout), so that callers wait without a limit instead of overflowing.
inline std::optional<std::chrono::steady_clock::time_point> deadlineAfter(std::chrono::nanoseconds timeout) {
  auto now = std::chrono::steady_clock::now();
  if (timeout > std::chrono::steady_clock::time_point::max() - now) return std::nullopt;
  return now + timeout;
}

// Runs a block whose exception has nowhere to go: says where it came from and ends the program.
void runUncaught(const std::function<void()>& block, std::string_view where);

}  // namespace platform::detail
