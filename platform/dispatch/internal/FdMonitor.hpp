// One epoll thread that reports descriptor readiness for the dispatch sources (not for use
// outside platform/dispatch). Each registration fires once and is re-armed by its owner.
#pragma once

#include <cstdint>
#include <functional>

namespace platform::detail {

class FdMonitor {
 public:
  static FdMonitor& shared();

  // `events` is EPOLLIN or EPOLLOUT. `ready` runs on the monitor thread and must not block.
  // Throws std::system_error when the descriptor cannot be watched.
  std::uint64_t add(int fd, std::uint32_t events, std::function<void()> ready);
  void rearm(std::uint64_t id);
  // After it returns, `ready` is not called again for this id (a call in progress may finish).
  void remove(std::uint64_t id);

 private:
  FdMonitor();
  void run();
  struct State;
  State* state_;
};

}  // namespace platform::detail
