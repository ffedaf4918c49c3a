// The body of the helper's "dnsEngine" launch mode: reads LISTENPORT, DNSSERVERS, LOGLEVEL and
// its own LISTENIPS and DNSDOMAIN0, DNSDOMAIN1, ..., binds its listeners, drops root, and runs
// the engine until SIGTERM or SIGINT.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CorvantisCore/IP/IPAddress.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSEndpoints.hpp"

namespace tamberlyn::helper::dns {

struct DNSEngineOptions {
  // The account the engine runs as; nothing keeps the caller's (test programs that are not root).
  std::optional<std::string> user = "_tamberlyn";
  std::optional<std::string> group = "_tamberlyn";
};

// The exit status: 0 after a signal ended the engine; 1 when the settings are unusable, the
// listeners cannot be bound or the privileges cannot be dropped once they are (port 53 needs
// root to bind; nothing is served before the switch).
int dnsEngineMain(const DNSEngineOptions& options = {});

// LISTENPORT: an optional sign, then digits; a port from 1 to 65535.
std::optional<std::uint16_t> parseListenPort(const char* text);
// DNSSERVERS: addresses separated by spaces; pieces that are not addresses are skipped.
std::vector<corvantis::IPAddress> parseDNSServers(const std::string& text);

// LISTENIPS, parsed like DNSSERVERS; nothing (127.0.0.1 and ::1) when none is an address.
std::optional<std::vector<corvantis::IPAddress>> parseListenIPs(const char* text);

// One per-domain entry, DNSDOMAIN<n>: a domain, then its servers parsed like DNSSERVERS (port
// 53, udp). Nothing for an entry without a usable domain or server. The domain is lower-case
// labels of letters, digits, "-" and "_", without a trailing dot.
std::optional<std::pair<std::vector<std::string>, std::vector<corvantis::IPAddress>>>
parseDomainServers(const std::string& text);
// The per-domain table from DNSDOMAIN0, DNSDOMAIN1, ... up to the first missing one (at most
// maximumDomainEntries); a later entry for the same domain replaces an earlier one.
constexpr std::size_t maximumDomainEntries = 1024;
DNSEndpoints::SplitEndpoints domainEndpointsFromEnvironment(const std::function<const char*(const std::string&)>& variable);

}  // namespace tamberlyn::helper::dns
