// Caps on what one engine holds open at a time, so that a local process flooding the listeners
// cannot use up the engine's descriptors. Each slot is taken with tryTake() and given back when
// its Slot goes away.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace tamberlyn::helper::dns {

class DNSResourceLimits {
 public:
  class Slot {
   public:
    explicit Slot(std::shared_ptr<std::atomic<std::size_t>> counter) : counter_(std::move(counter)) {}
    ~Slot() { if (counter_) counter_->fetch_sub(1); }
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    std::shared_ptr<std::atomic<std::size_t>> counter_;
  };

  struct Caps {
    std::size_t sessions;
    std::size_t upstreamChannels;
    std::size_t tcpConnections;
  };

  // Caps that fit under the process's open-file limit, keeping a reserve for everything else.
  static Caps capsForDescriptorLimit();

  explicit DNSResourceLimits(Caps caps);

  const Caps& caps() const { return caps_; }
  std::unique_ptr<Slot> takeSession() { return take(sessions_, caps_.sessions); }
  std::unique_ptr<Slot> takeUpstreamChannel() { return take(upstreamChannels_, caps_.upstreamChannels); }
  std::unique_ptr<Slot> takeTCPConnection() { return take(tcpConnections_, caps_.tcpConnections); }
  std::size_t sessionsInUse() const { return sessions_->load(); }
  std::size_t upstreamChannelsInUse() const { return upstreamChannels_->load(); }
  std::size_t tcpConnectionsInUse() const { return tcpConnections_->load(); }

 private:
  static std::unique_ptr<Slot> take(const std::shared_ptr<std::atomic<std::size_t>>& counter, std::size_t cap);

  Caps caps_;
  std::shared_ptr<std::atomic<std::size_t>> sessions_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<std::atomic<std::size_t>> upstreamChannels_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<std::atomic<std::size_t>> tcpConnections_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace tamberlyn::helper::dns
