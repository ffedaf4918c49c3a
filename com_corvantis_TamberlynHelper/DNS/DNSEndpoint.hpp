// One upstream DNS server, with the failure marking that sets it aside after repeated failures.
//
// The failure fields are guarded by the endpoint's own serial queue. Every operation below takes
// that queue itself (running at once when the caller is already on it), so callers need not.
// Log lines are written after the queue has been left.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "CorvantisCore/IP/IPAddress.hpp"
#include "platform/dispatch/DispatchQueue.hpp"

namespace tamberlyn::helper::dns {

// Whole seconds since 1 January 1970. Tests pass their own.
using DNSTimeSource = std::function<std::int64_t()>;
DNSTimeSource systemDNSTimeSource();

class DNSEndpoint {
 public:
  enum class DNSNetworkProtocol { udp, tcp };

  // After this many failures the endpoint is set aside.
  static constexpr int failureLimit = 3;

  DNSEndpoint(corvantis::IPAddress ipAddress, std::uint16_t port, DNSNetworkProtocol networkProtocol,
              DNSTimeSource timeSource = systemDNSTimeSource());
  DNSEndpoint(const DNSEndpoint&) = delete;
  DNSEndpoint& operator=(const DNSEndpoint&) = delete;

  const corvantis::IPAddress& ipAddress() const { return ipAddress_; }
  std::uint16_t port() const { return port_; }
  DNSNetworkProtocol networkProtocol() const { return networkProtocol_; }
  // Only before the endpoint is shared between threads.
  void setNetworkProtocol(DNSNetworkProtocol networkProtocol) { networkProtocol_ = networkProtocol; }
  const std::shared_ptr<platform::DispatchQueue>& queue() const { return queue_; }
  const DNSTimeSource& timeSource() const { return timeSource_; }

  bool networkUnreachable() const;
  void setNetworkUnreachable(bool unreachable);
  bool failureUnreachable() const;
  int failureCount() const;
  std::int64_t lastFailureTime() const;

  // Counts one failed attempt and stamps its time; from the third failure on (since the endpoint
  // was last made reachable) the endpoint is set aside. A good answer does not lower the count.
  void markFailure();
  // Usable again, with the count and the time cleared.
  void setReachable();
  bool isUnavailable() const;
  // isUnavailable() without the queue, for the selection's fast path: written on the queue
  // with every change, so a false here means nothing can be recovered either.
  bool mayBeUnavailable() const { return unavailable_.load(std::memory_order_acquire); }
  // Whether recoverIfFailedBefore() may recover the endpoint now, without the queue: false
  // means it would not.
  bool mayRecover(std::int64_t now, std::int64_t interval) const {
    return mayBeUnavailable() && now - publishedFailureTime_.load(std::memory_order_acquire) > interval;
  }

  // Sets the endpoint reachable when it is unavailable and its last failure lies more than
  // `interval` seconds before `now`; true when it did.
  bool recoverIfFailedBefore(std::int64_t now, std::int64_t interval);

  // "Endpoint (Address: 10.0.0.1, Port: 53, Proto: udp)"
  std::string description() const;

  // Address, port and protocol; the failure state plays no part.
  bool operator==(const DNSEndpoint& other) const;

 private:
  template <typename F>
  auto onQueue(F&& work) const {
    if (platform::DispatchQueue::current() == queue_) return work();
    return queue_->syncResult(std::forward<F>(work));
  }
  void resetLocked();
  void publishLocked() {
    publishedFailureTime_.store(lastFailureTime_, std::memory_order_release);
    unavailable_.store(networkUnreachable_ || failureUnreachable_, std::memory_order_release);
  }

  const corvantis::IPAddress ipAddress_;
  const std::uint16_t port_;
  DNSNetworkProtocol networkProtocol_;
  bool networkUnreachable_ = false;
  bool failureUnreachable_ = false;
  int failureCount_ = 0;
  std::int64_t lastFailureTime_ = 0;
  std::atomic<bool> unavailable_{false};
  std::atomic<std::int64_t> publishedFailureTime_{0};
  const std::shared_ptr<platform::DispatchQueue> queue_;
  const DNSTimeSource timeSource_;
};

std::string caseName(DNSEndpoint::DNSNetworkProtocol networkProtocol);

}  // namespace tamberlyn::helper::dns
