// The body of the helper's "dnsEngine" launch mode: drops root, reads LISTENPORT, DNSSERVERS and
// LOGLEVEL, and runs the engine until SIGTERM or SIGINT.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CorvantisCore/IP/IPAddress.hpp"

namespace tamberlyn::helper::dns {

struct DNSEngineOptions {
  // The account the engine runs as; nothing keeps the caller's (test programs that are not root).
  std::optional<std::string> user = "_tamberlyn";
  std::optional<std::string> group = "_tamberlyn";
};

// The exit status: 0 after a signal ended the engine; 1 when the privileges cannot be dropped,
// the settings are unusable or the listeners cannot be bound.
int dnsEngineMain(const DNSEngineOptions& options = {});

// LISTENPORT: an optional sign, then digits; a port from 1 to 65535.
std::optional<std::uint16_t> parseListenPort(const char* text);
// DNSSERVERS: addresses separated by spaces; pieces that are not addresses are skipped.
std::vector<corvantis::IPAddress> parseDNSServers(const std::string& text);

}  // namespace tamberlyn::helper::dns
