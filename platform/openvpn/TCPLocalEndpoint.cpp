#include "platform/openvpn/TCPLocalEndpoint.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace platform {

namespace {

// "0100007F:1F90" (IPv4) or 32 hex digits (IPv6), each 32-bit word in the kernel's byte order.
std::optional<std::pair<std::string, int>> decodeEndpoint(const std::string& text, bool ipv6) {
  auto colon = text.find(':');
  std::size_t digits = ipv6 ? 32 : 8;
  if (colon != digits) return std::nullopt;
  unsigned char bytes[16];
  for (std::size_t word = 0; word < digits / 8; ++word) {
    std::uint32_t value = 0;
    try {
      value = static_cast<std::uint32_t>(std::stoul(text.substr(word * 8, 8), nullptr, 16));
    } catch (...) {
      return std::nullopt;
    }
    std::memcpy(bytes + word * 4, &value, 4);  // the table prints host-order words
  }
  char address[INET6_ADDRSTRLEN];
  if (!inet_ntop(ipv6 ? AF_INET6 : AF_INET, bytes, address, sizeof address)) return std::nullopt;
  int port = 0;
  try {
    port = std::stoi(text.substr(colon + 1), nullptr, 16);
  } catch (...) {
    return std::nullopt;
  }
  return std::make_pair(std::string(address), port);
}

}  // namespace

std::optional<std::string> findTCPLocalEndpoint(std::string_view socketTable, bool ipv6, const std::string& remoteAddress,
                                                int remotePort, const std::set<unsigned long>& socketInodes) {
  std::istringstream lines{std::string(socketTable)};
  std::string line;
  std::getline(lines, line);  // heading
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    if (state != "01" || !socketInodes.count(inode)) continue;  // established sockets of openvpn only
    auto peer = decodeEndpoint(remote, ipv6);
    auto own = decodeEndpoint(local, ipv6);
    if (!peer || !own || peer->second != remotePort) continue;
    // openvpn prints an IPv4 server reached over an IPv6 socket in its plain form.
    if (peer->first != remoteAddress && peer->first != "::ffff:" + remoteAddress) continue;
    std::string address = own->first;
    if (address.rfind("::ffff:", 0) == 0 && address.find('.') != std::string::npos) address = address.substr(7);
    return address + ":" + std::to_string(own->second);
  }
  return std::nullopt;
}

std::set<unsigned long> socketInodesOf(int pid) {
  std::set<unsigned long> inodes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) {
      try {
        inodes.insert(std::stoul(target.substr(8)));
      } catch (...) {
      }
    }
  }
  return inodes;
}

std::optional<std::string> tcpLocalAddressLine(std::string_view text, int openvpnPid) {
  static const std::regex established("^TCP connection established with \\[(AF_INET6?)\\]\\[?([0-9a-fA-F\\.:]+?)\\]?:(\\d+)$");
  std::smatch m;
  std::string s(text);
  if (!std::regex_match(s, m, established)) return std::nullopt;
  auto inodes = socketInodesOf(openvpnPid);
  for (bool ipv6 : {false, true}) {
    std::ifstream table("/proc/" + std::to_string(openvpnPid) + (ipv6 ? "/net/tcp6" : "/net/tcp"));
    std::stringstream content;
    content << table.rdbuf();
    if (auto local = findTCPLocalEndpoint(content.str(), ipv6, m[2].str(), std::stoi(m[3].str()), inodes)) {
      return "tamberlyn_tcp_local_ip:[" + m[1].str() + "]" + *local;
    }
  }
  return std::nullopt;
}

}  // namespace platform
