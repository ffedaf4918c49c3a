#pragma once

// Where the helper's DNS engine listens for every registration, and so what the full-DNS
// service, the machine's resolver file and the application's DNS check name: a loopback
// address of the helper's own (all of 127/8 reaches the loopback device), clear of 127.0.0.1
// and of systemd-resolved's 127.0.0.53 and 127.0.0.54, on the DNS port, since a resolver file
// cannot name another.

#include <cstdint>

namespace corvantis {

inline constexpr const char* helperDNSAddress = "127.0.83.53";
inline constexpr std::uint16_t helperDNSPort = 53;

} // namespace corvantis
