// One accepted request and which upstream endpoints are in use or have failed for it. Held by the
// upstream attempts of the request; when the last lets go, the session ends.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include <asio.hpp>

#include "com_corvantis_TamberlynHelper/DNS/DNSRequest.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSServerContext.hpp"

namespace tamberlyn::helper::dns {

// A requester's address and port; for TCP the connection's remote end.
using DNSRequesterAddress = asio::ip::udp::endpoint;

class DNSSessionContext {
 public:
  DNSSessionContext(std::shared_ptr<DNSServerContext> dnsServerContext, DNSRequest dnsRequest, Data requestBuffer,
                    DNSRequesterAddress requesterAddress, std::unique_ptr<DNSResourceLimits::Slot> slot);
  ~DNSSessionContext();
  DNSSessionContext(const DNSSessionContext&) = delete;
  DNSSessionContext& operator=(const DNSSessionContext&) = delete;

  const std::shared_ptr<DNSServerContext>& dnsServerContext() const { return dnsServerContext_; }
  const DNSRequest& dnsRequest() const { return dnsRequest_; }
  // The whole request as received; never changed, every attempt sends a copy.
  const Data& requestBuffer() const { return requestBuffer_; }
  const DNSRequesterAddress& requesterAddress() const { return requesterAddress_; }

  void addActiveEndpoint(const std::shared_ptr<DNSEndpoint>& endpoint);
  // Counts a failure on the endpoint, then moves it from the active list to the failed one.
  void addFailedEndpoint(const std::shared_ptr<DNSEndpoint>& endpoint);
  // True for the first caller only: that caller's response is the one relayed.
  bool finish();
  // An early test; finish() decides.
  bool finished() const { return finished_.load(std::memory_order_acquire); }
  // failedEndpoints followed by activeEndpoints.
  DNSEndpoints::EndpointList excludedEndpoints() const;
  DNSEndpoints::EndpointList activeEndpoints() const;
  DNSEndpoints::EndpointList failedEndpoints() const;

 private:
  const std::shared_ptr<DNSServerContext> dnsServerContext_;
  const DNSRequest dnsRequest_;
  const Data requestBuffer_;
  const DNSRequesterAddress requesterAddress_;
  const std::unique_ptr<DNSResourceLimits::Slot> slot_;
  mutable std::mutex queue_;  // activeEndpoints_, failedEndpoints_, the decision in finish()
  DNSEndpoints::EndpointList activeEndpoints_;
  DNSEndpoints::EndpointList failedEndpoints_;
  std::atomic<bool> finished_{false};
};

}  // namespace tamberlyn::helper::dns
