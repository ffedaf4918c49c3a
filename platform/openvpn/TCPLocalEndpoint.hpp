#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace platform {

// Stock openvpn logs the server end of its TCP connection only. The local end, which the driver
// wants in a "tamberlyn_tcp_local_ip:" line, is read from the kernel's socket table
// (/proc/<pid>/net/tcp or tcp6 text) for the established socket to that server that belongs to
// openvpn (one of its socket inodes). The result is "address:port".
std::optional<std::string> findTCPLocalEndpoint(std::string_view socketTable, bool ipv6, const std::string& remoteAddress,
                                                int remotePort, const std::set<unsigned long>& socketInodes);

// The socket inodes among the open descriptors of a process.
std::set<unsigned long> socketInodesOf(int pid);

// For a stock "TCP connection established with [AF_INET]192.0.2.1:443" text, the private line
// with the local end of openvpn's socket to that server, when it can be found.
std::optional<std::string> tcpLocalAddressLine(std::string_view text, int openvpnPid);

}  // namespace platform
