// The buffers between one meek_lite relay channel and its poll worker. Parked readers, writers
// and activity waiters hold no lock while they wait; each is resumed exactly once.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "obfuscation/core/ByteBuffers.hpp"
#include "obfuscation/core/Tasks.hpp"

namespace obfuscation {

struct MeekLiteReadWaiter {
  std::int64_t maximumLength = 0;
  OneShotContinuation<Data> continuation;
};

class MeekLiteSessionState {
 public:
  static constexpr std::size_t outboundChunkLimit = 16;

  MeekLiteSessionState() = default;
  MeekLiteSessionState(const MeekLiteSessionState&) = delete;
  MeekLiteSessionState& operator=(const MeekLiteSessionState&) = delete;

  // Empty at end of stream; never throws.
  Data read(std::int64_t maximumLength);
  // Throws VpnObfsError::io("closed") once closed; parks while 16 chunks wait.
  void write(const Data& data);
  std::vector<Data> takeOutbound();
  void appendInbound(const Data& data);
  void waitForActivity(const std::string& id);
  void close();
  // True when a write or close came first, false when the timeout passed.
  bool waitForActivity(double timeout);

  bool isClosed() const;
  std::size_t outboundCount() const;
  std::size_t activityWaiterCount() const;

 private:
  // Both run with mutex_ held; resuming only hands over a value, it runs no caller code.
  void fulfilReadWaiters();
  void resumeActivityWaiters();

  mutable std::mutex mutex_;
  ByteBufferQueue inboundBuffer_{4096};
  bool closed_ = false;
  std::vector<Data> outboundQueue_;
  std::list<MeekLiteReadWaiter> readWaiters_;
  std::list<OneShotContinuation<bool>> writeWaiters_;  // true: go on, false: closed
  std::map<std::string, OneShotContinuation<bool>> activityWaiters_;
  // Waits given up before their waiter was stored; such a waiter then returns at once.
  std::set<std::string> abandonedActivity_;
};

}  // namespace obfuscation
