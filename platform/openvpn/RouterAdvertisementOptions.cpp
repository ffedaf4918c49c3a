#include "platform/openvpn/RouterAdvertisementOptions.hpp"

#include "platform/foundation/Base64.hpp"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/icmp6.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace platform {

namespace {

constexpr std::uint8_t kRDNSS = 25;  // RFC 8106
constexpr std::uint8_t kDNSSL = 31;
constexpr std::size_t kOptionHeader = 8;  // type, length, reserved, lifetime
constexpr std::size_t kAddressLength = 16;

std::uint32_t bigEndian32(const std::uint8_t* bytes) {
  return std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 | std::uint32_t(bytes[2]) << 8 | bytes[3];
}

std::string addressText(const std::uint8_t* bytes) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, bytes, text, sizeof text);
  return text;
}

// The options of one message: each is read only when it fits in what is left.
void readOptions(const std::uint8_t* bytes, std::size_t length, RouterAdvertisementOptions& out) {
  while (length >= 2) {
    const std::size_t size = std::size_t(bytes[1]) * 8;
    // A zero length would never move on; a longer one than what is left is cut short.
    if (size == 0 || size > length) return;
    const std::uint8_t type = bytes[0];
    const bool fits = size >= kOptionHeader && (type != kRDNSS || size >= kOptionHeader + kAddressLength);
    if (fits && (type == kRDNSS || type == kDNSSL) && bigEndian32(bytes + 4) != 0) {
      if (type == kRDNSS) {
        for (std::size_t at = kOptionHeader; at + kAddressLength <= size; at += kAddressLength)
          out.dnsServers.push_back(addressText(bytes + at));
      } else if (size > kOptionHeader) {
        out.searchLists.emplace_back(bytes + kOptionHeader, bytes + size);
      }
    }
    bytes += size;
    length -= size;
  }
}

void readMessage(const std::uint8_t* payload, std::size_t length, int ifindex, RouterAdvertisementOptions& out) {
  nduseroptmsg header{};
  if (length < sizeof header) return;
  std::memcpy(&header, payload, sizeof header);
  if (header.nduseropt_family != AF_INET6 || header.nduseropt_ifindex != ifindex ||
      header.nduseropt_icmp_type != ND_ROUTER_ADVERT)
    return;
  const std::size_t options = header.nduseropt_opts_len;
  if (options > length - sizeof header) return;
  readOptions(payload + sizeof header, options, out);
  // The attributes follow the options, aligned.
  std::size_t at = NLMSG_ALIGN(sizeof header + options);
  while (at + sizeof(rtattr) <= length) {
    rtattr attribute{};
    std::memcpy(&attribute, payload + at, sizeof attribute);
    if (attribute.rta_len < sizeof attribute || attribute.rta_len > length - at) return;
    if (attribute.rta_type == NDUSEROPT_SRCADDR && attribute.rta_len == RTA_LENGTH(kAddressLength))
      out.routers.push_back(addressText(payload + at + RTA_LENGTH(0)));
    at += RTA_ALIGN(attribute.rta_len);
  }
}

}  // namespace

RouterAdvertisementOptions readRouterAdvertisementOptions(const std::uint8_t* bytes, std::size_t length, int ifindex) {
  RouterAdvertisementOptions out;
  std::size_t at = 0;
  while (length - at >= NLMSG_HDRLEN) {
    nlmsghdr header{};
    std::memcpy(&header, bytes + at, sizeof header);
    if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > length - at) break;
    if (header.nlmsg_type == RTM_NEWNDUSEROPT)
      readMessage(bytes + at + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN, ifindex, out);
    const std::size_t next = NLMSG_ALIGN(header.nlmsg_len);
    if (next > length - at) break;
    at += next;
  }
  return out;
}

std::vector<std::string> routerAdvertisementLogLines(const RouterAdvertisementOptions& options) {
  std::vector<std::string> lines;
  for (const auto& server : options.dnsServers) lines.push_back("tamberlyn_ipv6_ra_rdnss:" + server);
  for (const auto& list : options.searchLists) lines.push_back("tamberlyn_ipv6_ra_dnssl:" + base64Encode(list));
  for (const auto& router : options.routers) lines.push_back("tamberlyn_ipv6_ra_router:" + router);
  return lines;
}

std::unique_ptr<RouterAdvertisementWatch> RouterAdvertisementWatch::open(int ifindex) {
  if (ifindex <= 0) return nullptr;
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return nullptr;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = 1u << (RTNLGRP_ND_USEROPT - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<RouterAdvertisementWatch>(new RouterAdvertisementWatch(fd, ifindex));
}

RouterAdvertisementWatch::~RouterAdvertisementWatch() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> RouterAdvertisementWatch::read() {
  std::vector<std::string> fresh;
  std::vector<std::uint8_t> buffer(65536);
  while (true) {
    sockaddr_nl from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n <= 0) break;
    // Only the kernel speaks for the group.
    if (from.nl_pid != 0) continue;
    for (auto& line : routerAdvertisementLogLines(readRouterAdvertisementOptions(buffer.data(), std::size_t(n), ifindex_)))
      if (given_.insert(line).second) fresh.push_back(std::move(line));
  }
  return fresh;
}

}  // namespace platform
