#include "com_corvantis_TamberlynHelper/DNS/DNSEndpoints.hpp"

#include <algorithm>

namespace tamberlyn::helper::dns {

namespace {

std::vector<std::string> labelsOf(const std::string& domainName) {
  std::vector<std::string> labels;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = domainName.find('.', start);
    labels.push_back(domainName.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return labels;
}

bool isSuffix(const std::vector<std::string>& key, const std::vector<std::string>& labels) {
  if (key.size() > labels.size()) return false;
  return std::equal(key.rbegin(), key.rend(), labels.rbegin());
}

}  // namespace

DNSEndpoints::DNSEndpoints(EndpointList endpoints, SplitEndpoints splitEndpoints, DNSTimeSource timeSource)
    : endpoints_(std::move(endpoints)),
      splitEndpoints_(std::move(splitEndpoints)),
      queue_(platform::DispatchQueue::create("com.corvantis.Tamberlyn.dnsEndpoints")),
      timeSource_(timeSource ? std::move(timeSource) : systemDNSTimeSource()) {}

void DNSEndpoints::recoverFailedEndpoints() {
  const std::int64_t now = timeSource_();
  for (const auto& endpoint : endpoints_) endpoint->recoverIfFailedBefore(now, recoveryInterval);
  for (const auto& [key, list] : splitEndpoints_) {
    for (const auto& endpoint : list) endpoint->recoverIfFailedBefore(now, recoveryInterval);
  }
}

void DNSEndpoints::setNetworkProtocol(DNSEndpoint::DNSNetworkProtocol networkProtocol) {
  for (auto& [key, list] : splitEndpoints_) {
    for (auto& endpoint : list) endpoint->setNetworkProtocol(networkProtocol);
  }
  for (auto& endpoint : endpoints_) endpoint->setNetworkProtocol(networkProtocol);
}

std::shared_ptr<DNSEndpoints> DNSEndpoints::copy() const {
  auto copyList = [](const EndpointList& list) {
    EndpointList out;
    out.reserve(list.size());
    for (const auto& endpoint : list) {
      out.push_back(std::make_shared<DNSEndpoint>(endpoint->ipAddress(), endpoint->port(),
                                                  endpoint->networkProtocol(), endpoint->timeSource()));
    }
    return out;
  };
  SplitEndpoints table;
  for (const auto& [key, list] : splitEndpoints_) table.emplace(key, copyList(list));
  return std::make_shared<DNSEndpoints>(copyList(endpoints_), std::move(table), timeSource_);
}

const DNSEndpoints::EndpointList& DNSEndpoints::candidatesFor(const std::string& domainName) const {
  if (splitEndpoints_.empty()) return endpoints_;
  const auto labels = labelsOf(domainName);
  const EndpointList* best = nullptr;
  std::size_t bestLength = 0;
  for (const auto& [key, list] : splitEndpoints_) {
    if (isSuffix(key, labels) && (best == nullptr || key.size() > bestLength)) {
      best = &list;
      bestLength = key.size();
    }
  }
  return best ? *best : endpoints_;
}

std::shared_ptr<DNSEndpoint> DNSEndpoints::chooseEndpoint(const std::string& domainName,
                                                          const EndpointList& excluding) const {
  std::shared_ptr<DNSEndpoint> firstAvailable;
  for (const auto& candidate : candidatesFor(domainName)) {
    const bool excluded = std::any_of(excluding.begin(), excluding.end(),
                                      [&](const std::shared_ptr<DNSEndpoint>& other) { return *other == *candidate; });
    if (excluded) continue;
    if (!candidate->mayBeUnavailable()) return candidate;
    if (!firstAvailable) firstAvailable = candidate;
  }
  // A set-aside server is still better than none.
  return firstAvailable;
}

std::shared_ptr<DNSEndpoint> DNSEndpoints::nextEndpoint(const std::string& domainName, const EndpointList& excluding) {
  // Every loop asks for each request, so the queue is entered only when a set-aside endpoint is
  // due back: one set aside under load stays so for half an hour, and every loop taking its turn
  // on the queue for each request meanwhile serves a fraction of what the loops serve apart.
  const auto aside = [](const std::shared_ptr<DNSEndpoint>& endpoint) { return endpoint->mayBeUnavailable(); };
  bool anyAside = std::any_of(endpoints_.begin(), endpoints_.end(), aside);
  for (const auto& [key, list] : splitEndpoints_) anyAside = anyAside || std::any_of(list.begin(), list.end(), aside);
  if (!anyAside) return chooseEndpoint(domainName, excluding);
  const std::int64_t now = timeSource_();
  const auto due = [now](const std::shared_ptr<DNSEndpoint>& endpoint) {
    return endpoint->mayRecover(now, recoveryInterval);
  };
  bool anyDue = std::any_of(endpoints_.begin(), endpoints_.end(), due);
  for (const auto& [key, list] : splitEndpoints_) anyDue = anyDue || std::any_of(list.begin(), list.end(), due);
  if (!anyDue) return chooseEndpoint(domainName, excluding);
  const auto onQueue = [&] {
    recoverFailedEndpoints();
    return chooseEndpoint(domainName, excluding);
  };
  if (platform::DispatchQueue::current() == queue_) return onQueue();
  return queue_->syncResult(onQueue);
}

}  // namespace tamberlyn::helper::dns
