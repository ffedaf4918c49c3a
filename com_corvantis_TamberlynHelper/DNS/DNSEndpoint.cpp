#include "com_corvantis_TamberlynHelper/DNS/DNSEndpoint.hpp"

#include <chrono>

#include "com_corvantis_TamberlynHelper/DNS/DNSLogger.hpp"

namespace tamberlyn::helper::dns {

using corvantis::LogLevel;

DNSTimeSource systemDNSTimeSource() {
  return [] {
    return static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  };
}

std::string caseName(DNSEndpoint::DNSNetworkProtocol networkProtocol) {
  return networkProtocol == DNSEndpoint::DNSNetworkProtocol::udp ? "udp" : "tcp";
}

DNSEndpoint::DNSEndpoint(corvantis::IPAddress ipAddress, std::uint16_t port, DNSNetworkProtocol networkProtocol,
                         DNSTimeSource timeSource)
    : ipAddress_(std::move(ipAddress)),
      port_(port),
      networkProtocol_(networkProtocol),
      queue_(platform::DispatchQueue::create("com.corvantis.Tamberlyn.dnsEndpoint")),
      timeSource_(timeSource ? std::move(timeSource) : systemDNSTimeSource()) {}

bool DNSEndpoint::networkUnreachable() const {
  return onQueue([&] { return networkUnreachable_; });
}

void DNSEndpoint::setNetworkUnreachable(bool unreachable) {
  onQueue([&] {
    networkUnreachable_ = unreachable;
    publishLocked();
  });
}

bool DNSEndpoint::failureUnreachable() const {
  return onQueue([&] { return failureUnreachable_; });
}

int DNSEndpoint::failureCount() const {
  return onQueue([&] { return failureCount_; });
}

std::int64_t DNSEndpoint::lastFailureTime() const {
  return onQueue([&] { return lastFailureTime_; });
}

void DNSEndpoint::markFailure() {
  const std::int64_t now = timeSource_();
  bool setAside = onQueue([&] {
    lastFailureTime_ = now;
    failureCount_ += 1;
    if (failureCount_ >= failureLimit) failureUnreachable_ = true;
    publishLocked();
    return failureCount_ >= failureLimit;
  });
  dnsLog(LogLevel::debug, "Endpoint failed: " + description());
  if (setAside) dnsLog(LogLevel::debug, "Endpoint set as failed unreachable: " + description());
}

void DNSEndpoint::resetLocked() {
  networkUnreachable_ = false;
  failureUnreachable_ = false;
  failureCount_ = 0;
  lastFailureTime_ = 0;
  publishLocked();
}

void DNSEndpoint::setReachable() {
  onQueue([&] { resetLocked(); });
  dnsLog(LogLevel::debug, "Endpoint set as reachable: " + description());
}

bool DNSEndpoint::isUnavailable() const {
  return onQueue([&] { return networkUnreachable_ || failureUnreachable_; });
}

bool DNSEndpoint::recoverIfFailedBefore(std::int64_t now, std::int64_t interval) {
  // Test and reset in one turn of the queue, so a failure in between is not lost.
  bool recovered = onQueue([&] {
    if (!(networkUnreachable_ || failureUnreachable_) || now - lastFailureTime_ <= interval) return false;
    resetLocked();
    return true;
  });
  if (recovered) dnsLog(LogLevel::debug, "Endpoint set as reachable: " + description());
  return recovered;
}

std::string DNSEndpoint::description() const {
  return "Endpoint (Address: " + ipAddress_.description() + ", Port: " + std::to_string(port_) +
         ", Proto: " + caseName(networkProtocol_) + ")";
}

bool DNSEndpoint::operator==(const DNSEndpoint& other) const {
  return ipAddress_ == other.ipAddress_ && port_ == other.port_ && networkProtocol_ == other.networkProtocol_;
}

}  // namespace tamberlyn::helper::dns
