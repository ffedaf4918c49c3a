// The upstream servers of one listener protocol: the primary list and a table of per-domain
// lists, and the choice of the server for one request.
//
// The lists and the table are filled before the engine starts listening and not changed after,
// so they are read without locking. Selection reads the failure state each endpoint publishes,
// and enters the set's queue only to recover endpoints whose time has come; inside it, each
// endpoint's failure state is changed through the endpoint's own queue (set before endpoint,
// never the reverse).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "com_corvantis_TamberlynHelper/DNS/DNSEndpoint.hpp"

namespace tamberlyn::helper::dns {

class DNSEndpoints {
 public:
  using EndpointList = std::vector<std::shared_ptr<DNSEndpoint>>;
  // Keyed by a domain's labels ({"corp", "example", "com"}); every key has at least one label.
  using SplitEndpoints = std::map<std::vector<std::string>, EndpointList>;

  // A set-aside endpoint gets another chance this many seconds after its last failure.
  static constexpr std::int64_t recoveryInterval = 1800;

  DNSEndpoints(EndpointList endpoints, SplitEndpoints splitEndpoints,
               DNSTimeSource timeSource = systemDNSTimeSource());
  DNSEndpoints(const DNSEndpoints&) = delete;
  DNSEndpoints& operator=(const DNSEndpoints&) = delete;

  EndpointList& endpoints() { return endpoints_; }
  const EndpointList& endpoints() const { return endpoints_; }
  SplitEndpoints& splitEndpoints() { return splitEndpoints_; }
  const SplitEndpoints& splitEndpoints() const { return splitEndpoints_; }
  const std::shared_ptr<platform::DispatchQueue>& queue() const { return queue_; }

  // Makes every unavailable endpoint whose last failure lies more than 1800 seconds back usable.
  void recoverFailedEndpoints();
  // Only before the set is shared between threads.
  void setNetworkProtocol(DNSEndpoint::DNSNetworkProtocol networkProtocol);
  // New endpoints of the same addresses, ports and protocols, with clear failure state and
  // queues of their own: the copy shares nothing with this set.
  std::shared_ptr<DNSEndpoints> copy() const;

  // The endpoint for a request on `domainName` (no trailing dot): from the list of the longest
  // matching per-domain key, else the primary list; leaving out every endpoint equal to one in
  // `excluding`; the first usable one, else the first set-aside one, else none. Recovery runs
  // on the set's queue (at once when the caller is already on it).
  std::shared_ptr<DNSEndpoint> nextEndpoint(const std::string& domainName, const EndpointList& excluding);

 private:
  const EndpointList& candidatesFor(const std::string& domainName) const;
  // The choice by the failure state each endpoint publishes.
  std::shared_ptr<DNSEndpoint> chooseEndpoint(const std::string& domainName, const EndpointList& excluding) const;

  EndpointList endpoints_;
  SplitEndpoints splitEndpoints_;
  const std::shared_ptr<platform::DispatchQueue> queue_;
  const DNSTimeSource timeSource_;
};

}  // namespace tamberlyn::helper::dns
