// A first-come, first-served lock for whole operations (the sends of a stream socket), held
// across the operation's waits. Waiters are served in the order in which they called lock().
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "platform/dispatch/CancellationToken.hpp"

namespace corvantis {

class AsyncOperationLock {
 public:
  AsyncOperationLock() = default;
  AsyncOperationLock(const AsyncOperationLock&) = delete;
  AsyncOperationLock& operator=(const AsyncOperationLock&) = delete;

  // Blocks until the caller holds the lock; false (not holding it) when the token was
  // cancelled first.
  bool lock(const platform::CancellationToken& token = platform::CancellationToken::none());
  // Hands the lock to the first waiter. Does not check who unlocks; a free lock stays free.
  void unlock();

  bool isLocked() const;
  std::size_t waiterCount() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool isLocked_ = false;
  std::deque<std::uint64_t> waiters_;
  std::uint64_t nextTicket_ = 1;
};

}  // namespace corvantis
