#include "com_corvantis_TamberlynHelper/DNS/DNSSessionContext.hpp"

#include <algorithm>

#include "com_corvantis_TamberlynHelper/DNS/DNSDebugLog.hpp"

namespace tamberlyn::helper::dns {

DNSSessionContext::DNSSessionContext(std::shared_ptr<DNSServerContext> dnsServerContext, DNSRequest dnsRequest,
                                     Data requestBuffer, DNSRequesterAddress requesterAddress,
                                     std::unique_ptr<DNSResourceLimits::Slot> slot)
    : dnsServerContext_(std::move(dnsServerContext)),
      dnsRequest_(std::move(dnsRequest)),
      requestBuffer_(std::move(requestBuffer)),
      requesterAddress_(std::move(requesterAddress)),
      slot_(std::move(slot)) {}

DNSSessionContext::~DNSSessionContext() {
  dnsDebug([&] { return "DNS Session Ended For Request " + dnsRequest_.description(); });
}

void DNSSessionContext::addActiveEndpoint(const std::shared_ptr<DNSEndpoint>& endpoint) {
  std::lock_guard lock(queue_);
  activeEndpoints_.push_back(endpoint);
}

void DNSSessionContext::addFailedEndpoint(const std::shared_ptr<DNSEndpoint>& endpoint) {
  // The endpoint guards its own count; nothing of ours is held meanwhile.
  endpoint->markFailure();
  std::lock_guard lock(queue_);
  const auto equal = [&](const std::shared_ptr<DNSEndpoint>& other) { return *other == *endpoint; };
  if (std::none_of(failedEndpoints_.begin(), failedEndpoints_.end(), equal)) failedEndpoints_.push_back(endpoint);
  std::erase_if(activeEndpoints_, equal);
}

bool DNSSessionContext::finish() {
  bool expected = false;
  return finished_.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}

DNSEndpoints::EndpointList DNSSessionContext::excludedEndpoints() const {
  std::lock_guard lock(queue_);
  DNSEndpoints::EndpointList out = failedEndpoints_;
  out.insert(out.end(), activeEndpoints_.begin(), activeEndpoints_.end());
  return out;
}

DNSEndpoints::EndpointList DNSSessionContext::activeEndpoints() const {
  std::lock_guard lock(queue_);
  return activeEndpoints_;
}

DNSEndpoints::EndpointList DNSSessionContext::failedEndpoints() const {
  std::lock_guard lock(queue_);
  return failedEndpoints_;
}

}  // namespace tamberlyn::helper::dns
