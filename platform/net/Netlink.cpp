#include "platform/net/Netlink.hpp"

#include <net/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace platform {

namespace {

// The kernel's largest errno value.
constexpr int maximumErrno = 4095;

class Socket {
 public:
  Socket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
    if (fd_ >= 0) {
      sockaddr_nl local{};
      local.nl_family = AF_NETLINK;
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd_);
        fd_ = -1;
      }
    }
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  bool ok() const { return fd_ >= 0; }

  // Sends one request and reads until its answer ends: NLMSG_DONE for a dump, the
  // acknowledgement otherwise. Returns 0 or an errno value.
  int transact(std::vector<std::uint8_t>& request, const std::function<void(const nlmsghdr*)>& each) {
    if (fd_ < 0) return EAFNOSUPPORT;
    auto* header = reinterpret_cast<nlmsghdr*>(request.data());
    header->nlmsg_len = static_cast<std::uint32_t>(request.size());
    header->nlmsg_seq = ++sequence_;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
      sent = ::sendto(fd_, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return errno;
    const bool dump = (header->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
    std::vector<std::uint8_t> buffer(1 << 16);
    for (;;) {
      ssize_t n;
      do {
        n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return errno;
      if (n == 0) return EIO;
      if (auto rc = readAnswer(buffer.data(), static_cast<std::size_t>(n), sequence_, dump, each)) return *rc;
    }
  }

 private:
  int fd_;
  std::uint32_t sequence_ = 0;
};

std::vector<std::uint8_t> message(std::uint16_t type, std::uint16_t flags, const void* body, std::size_t size) {
  std::vector<std::uint8_t> bytes(NLMSG_SPACE(size), 0);
  auto* header = reinterpret_cast<nlmsghdr*>(bytes.data());
  header->nlmsg_type = type;
  header->nlmsg_flags = static_cast<std::uint16_t>(flags | NLM_F_REQUEST);
  std::memcpy(NLMSG_DATA(header), body, size);
  return bytes;
}

void attribute(std::vector<std::uint8_t>& bytes, std::uint16_t type, const void* data, std::size_t size) {
  const std::size_t start = bytes.size();
  bytes.resize(start + RTA_SPACE(size), 0);
  auto* rta = reinterpret_cast<rtattr*>(bytes.data() + start);
  rta->rta_type = type;
  rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
  if (size > 0) std::memcpy(RTA_DATA(rta), data, size);
}

template <typename T>
void attribute(std::vector<std::uint8_t>& bytes, std::uint16_t type, const T& value) {
  attribute(bytes, type, &value, sizeof value);
}

// A message's fixed body, when its length covers one.
template <typename T>
const T* bodyOf(const nlmsghdr* m) {
  if (m->nlmsg_len < NLMSG_LENGTH(sizeof(T))) return nullptr;
  return static_cast<const T*>(NLMSG_DATA(m));
}

// An acknowledgement's errno value (0: success); EPROTO when it holds none: too short for its
// error, or an error that is no negated errno value.
int errnoOf(const nlmsghdr* m) {
  if (m->nlmsg_len < NLMSG_LENGTH(sizeof(int))) return EPROTO;
  int error = 0;
  std::memcpy(&error, NLMSG_DATA(m), sizeof error);
  if (error > 0 || error < -maximumErrno) return EPROTO;
  return -error;
}

std::vector<std::uint8_t> bytesOf(const rtattr* rta) {
  const auto* data = static_cast<const std::uint8_t*>(RTA_DATA(rta));
  return {data, data + RTA_PAYLOAD(rta)};
}

template <typename T>
std::optional<T> valueOf(const rtattr* rta) {
  if (RTA_PAYLOAD(rta) < sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, RTA_DATA(rta), sizeof value);
  return value;
}

bool validName(const std::string& name) { return !name.empty() && name.size() < IFNAMSIZ; }

int routeRequest(std::uint16_t type, std::uint16_t flags, const RouteChange& change) {
  if (change.family != AF_INET && change.family != AF_INET6) return EAFNOSUPPORT;
  rtmsg body{};
  body.rtm_family = static_cast<unsigned char>(change.family);
  body.rtm_dst_len = static_cast<unsigned char>(change.prefixLength);
  body.rtm_table = RT_TABLE_MAIN;
  body.rtm_protocol = change.isStatic ? RTPROT_STATIC : RTPROT_BOOT;
  body.rtm_scope = RT_SCOPE_UNIVERSE;
  body.rtm_type = change.reject ? RTN_UNREACHABLE : RTN_UNICAST;
  if (type == RTM_DELROUTE) {
    body.rtm_protocol = 0;
    body.rtm_scope = RT_SCOPE_NOWHERE;
  }
  int index = 0;
  if (!change.interface.empty()) {
    if (!validName(change.interface)) return ENODEV;
    index = static_cast<int>(if_nametoindex(change.interface.c_str()));
    if (index == 0) return ENODEV;
  }
  const bool onLink = !change.reject && change.gateway.empty();
  if (type == RTM_NEWROUTE && onLink && change.family == AF_INET) body.rtm_scope = RT_SCOPE_LINK;
  auto bytes = message(type, flags | NLM_F_ACK, &body, sizeof body);
  if (!change.destination.empty()) attribute(bytes, RTA_DST, change.destination.data(), change.destination.size());
  if (!change.reject) {
    if (!change.gateway.empty()) attribute(bytes, RTA_GATEWAY, change.gateway.data(), change.gateway.size());
    if (index != 0) attribute(bytes, RTA_OIF, index);
  }
  if (!change.preferredSource.empty() && type == RTM_NEWROUTE) {
    attribute(bytes, RTA_PREFSRC, change.preferredSource.data(), change.preferredSource.size());
  }
  Socket socket;
  if (!socket.ok()) return errno ? errno : EIO;
  return socket.transact(bytes, nullptr);
}

}  // namespace

std::optional<int> readAnswer(const void* buffer, std::size_t size, std::uint32_t sequence, bool dump,
                              const std::function<void(const nlmsghdr*)>& each) {
  int length = static_cast<int>(size);
  for (auto* m = static_cast<const nlmsghdr*>(buffer); NLMSG_OK(m, length); m = NLMSG_NEXT(m, length)) {
    if (m->nlmsg_seq != sequence) continue;
    if (m->nlmsg_type == NLMSG_DONE) return 0;
    if (m->nlmsg_type == NLMSG_ERROR) {
      const int error = errnoOf(m);
      if (error != 0 || !dump) return error;
      continue;
    }
    if (each) each(m);
    if (!dump) return 0;
  }
  return std::nullopt;
}

std::optional<LinkInfo> linkFromMessage(const nlmsghdr* m) {
  const auto* info = bodyOf<ifinfomsg>(m);
  if (m->nlmsg_type != RTM_NEWLINK || info == nullptr) return std::nullopt;
  LinkInfo link;
  link.index = info->ifi_index;
  link.flags = info->ifi_flags;
  int length = static_cast<int>(IFLA_PAYLOAD(m));
  for (const auto* rta = IFLA_RTA(info); RTA_OK(rta, length); rta = RTA_NEXT(rta, length)) {
    switch (rta->rta_type) {
      case IFLA_IFNAME:
        link.name.assign(static_cast<const char*>(RTA_DATA(rta)), strnlen(static_cast<const char*>(RTA_DATA(rta)), RTA_PAYLOAD(rta)));
        break;
      case IFLA_MTU:
        if (auto v = valueOf<std::uint32_t>(rta)) link.mtu = *v;
        break;
      case IFLA_OPERSTATE:
        link.operState = valueOf<std::uint8_t>(rta);
        break;
      case IFLA_CARRIER:
        if (auto v = valueOf<std::uint8_t>(rta)) link.carrier = *v != 0;
        break;
      case IFLA_ADDRESS:
        link.hardwareAddress = bytesOf(rta);
        break;
      case IFLA_STATS64:
        if (auto stats = valueOf<rtnl_link_stats64>(rta)) {
          link.rxBytes = stats->rx_bytes;
          link.txBytes = stats->tx_bytes;
        }
        break;
      default:
        break;
    }
  }
  return link;
}

std::optional<RouteEntry> routeFromMessage(const nlmsghdr* m, int family, bool cloned) {
  const auto* route = bodyOf<rtmsg>(m);
  if (m->nlmsg_type != RTM_NEWROUTE || route == nullptr || route->rtm_family != family) return std::nullopt;
  // The second pass only adds what the first cannot show.
  if (cloned != ((route->rtm_flags & RTM_F_CLONED) != 0)) return std::nullopt;
  RouteEntry entry;
  entry.family = route->rtm_family;
  entry.prefixLength = route->rtm_dst_len;
  entry.type = route->rtm_type;
  entry.flags = route->rtm_flags;
  entry.table = route->rtm_table;
  int length = static_cast<int>(RTM_PAYLOAD(m));
  for (const auto* rta = RTM_RTA(route); RTA_OK(rta, length); rta = RTA_NEXT(rta, length)) {
    switch (rta->rta_type) {
      case RTA_DST: entry.destination = bytesOf(rta); break;
      case RTA_GATEWAY: entry.gateway = bytesOf(rta); break;
      case RTA_PREFSRC: entry.preferredSource = bytesOf(rta); break;
      case RTA_OIF:
        if (auto v = valueOf<std::int32_t>(rta)) entry.outputInterface = *v;
        break;
      case RTA_TABLE:
        if (auto v = valueOf<std::uint32_t>(rta)) entry.table = *v;
        break;
      default: break;
    }
  }
  if (entry.table != RT_TABLE_MAIN) return std::nullopt;
  switch (entry.type) {
    case RTN_UNICAST:
    case RTN_UNREACHABLE:
    case RTN_PROHIBIT:
    case RTN_BLACKHOLE:
      return entry;
    default:
      return std::nullopt;
  }
}

int interfaceWithLocalAddress(const nlmsghdr* m, int family, const std::vector<std::uint8_t>& local) {
  const auto* address = bodyOf<ifaddrmsg>(m);
  if (m->nlmsg_type != RTM_NEWADDR || address == nullptr || address->ifa_family != family) return 0;
  int found = 0;
  int length = static_cast<int>(IFA_PAYLOAD(m));
  for (const auto* rta = IFA_RTA(address); RTA_OK(rta, length); rta = RTA_NEXT(rta, length)) {
    // IPv6 addresses carry only IFA_ADDRESS; IPv4 ones IFA_LOCAL (IFA_ADDRESS is the peer).
    const bool own = rta->rta_type == IFA_LOCAL || (family == AF_INET6 && rta->rta_type == IFA_ADDRESS);
    if (own && bytesOf(rta) == local) found = static_cast<int>(address->ifa_index);
  }
  return found;
}

std::optional<LinkInfo> linkByName(const std::string& name) {
  if (!validName(name)) return std::nullopt;
  ifinfomsg body{};
  body.ifi_family = AF_UNSPEC;
  auto bytes = message(RTM_GETLINK, 0, &body, sizeof body);
  attribute(bytes, IFLA_IFNAME, name.c_str(), name.size() + 1);
  Socket socket;
  std::optional<LinkInfo> found;
  const int rc = socket.transact(bytes, [&](const nlmsghdr* m) { found = linkFromMessage(m); });
  if (rc != 0) return std::nullopt;
  return found;
}

std::optional<std::vector<RouteEntry>> dumpRoutes(int family, bool includeCloned) {
  std::vector<RouteEntry> routes;
  auto collect = [&](bool cloned) -> bool {
    rtmsg body{};
    body.rtm_family = static_cast<unsigned char>(family);
    if (cloned) body.rtm_flags = RTM_F_CLONED;
    auto bytes = message(RTM_GETROUTE, NLM_F_DUMP, &body, sizeof body);
    Socket socket;
    const int rc = socket.transact(bytes, [&](const nlmsghdr* m) {
      if (auto entry = routeFromMessage(m, family, cloned)) routes.push_back(std::move(*entry));
    });
    return rc == 0;
  };
  if (!collect(false)) return std::nullopt;
  // Older kernels answer a cloned dump with the plain table; the filter above keeps that out.
  if (includeCloned) collect(true);
  return routes;
}

int addRoute(const RouteChange& change) { return routeRequest(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, change); }

int deleteRoute(const RouteChange& change) { return routeRequest(RTM_DELROUTE, 0, change); }

int changeLink(const std::string& name, const LinkChange& change) {
  if (!validName(name)) return ENODEV;
  const int index = static_cast<int>(if_nametoindex(name.c_str()));
  if (index == 0) return ENODEV;
  ifinfomsg body{};
  body.ifi_family = AF_UNSPEC;
  body.ifi_index = index;
  if (change.up) {
    body.ifi_change = IFF_UP;
    body.ifi_flags = *change.up ? IFF_UP : 0;
  }
  auto bytes = message(RTM_NEWLINK, NLM_F_ACK, &body, sizeof body);
  if (change.mtu) attribute(bytes, IFLA_MTU, static_cast<std::uint32_t>(*change.mtu));
  if (change.hardwareAddress) attribute(bytes, IFLA_ADDRESS, change.hardwareAddress->data(), change.hardwareAddress->size());
  Socket socket;
  return socket.transact(bytes, nullptr);
}

int deleteLink(const std::string& name) {
  if (!validName(name)) return ENODEV;
  const int index = static_cast<int>(if_nametoindex(name.c_str()));
  if (index == 0) return ENODEV;
  ifinfomsg body{};
  body.ifi_family = AF_UNSPEC;
  body.ifi_index = index;
  auto bytes = message(RTM_DELLINK, NLM_F_ACK, &body, sizeof body);
  Socket socket;
  return socket.transact(bytes, nullptr);
}

int addAddress(const std::string& name, const AddressChange& change) {
  if (change.family != AF_INET && change.family != AF_INET6) return EAFNOSUPPORT;
  const std::size_t size = change.family == AF_INET ? 4 : 16;
  if (change.local.size() != size || (!change.peer.empty() && change.peer.size() != size)) return EINVAL;
  if (change.prefixLength > size * 8) return EINVAL;
  if (!validName(name)) return ENODEV;
  const int index = static_cast<int>(if_nametoindex(name.c_str()));
  if (index == 0) return ENODEV;
  ifaddrmsg body{};
  body.ifa_family = static_cast<unsigned char>(change.family);
  body.ifa_prefixlen = static_cast<unsigned char>(change.prefixLength);
  body.ifa_scope = RT_SCOPE_UNIVERSE;
  body.ifa_index = static_cast<unsigned>(index);
  auto bytes = message(RTM_NEWADDR, NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE, &body, sizeof body);
  attribute(bytes, IFA_LOCAL, change.local.data(), size);
  const auto& address = change.peer.empty() ? change.local : change.peer;
  attribute(bytes, IFA_ADDRESS, address.data(), size);
  if (change.broadcast && change.family == AF_INET && change.peer.empty() && change.prefixLength < 31) {
    // BSD ifconfig gives a broadcast address by itself; Linux only when asked.
    std::vector<std::uint8_t> broadcast = change.local;
    for (std::size_t i = 0; i < size; ++i) {
      const unsigned first = static_cast<unsigned>(i) * 8;
      if (first >= change.prefixLength) broadcast[i] = 0xFF;
      else if (change.prefixLength - first < 8) broadcast[i] |= static_cast<std::uint8_t>(0xFF >> (change.prefixLength - first));
    }
    attribute(bytes, IFA_BROADCAST, broadcast.data(), size);
  }
  if (!change.prefixRoute) attribute(bytes, IFA_FLAGS, static_cast<std::uint32_t>(IFA_F_NOPREFIXROUTE));
  Socket socket;
  return socket.transact(bytes, nullptr);
}

int deleteAddress(const std::string& name, const AddressChange& change) {
  if (change.family != AF_INET && change.family != AF_INET6) return EAFNOSUPPORT;
  const std::size_t size = change.family == AF_INET ? 4 : 16;
  if (change.local.size() != size || change.prefixLength > size * 8) return EINVAL;
  if (!validName(name)) return ENODEV;
  const int index = static_cast<int>(if_nametoindex(name.c_str()));
  if (index == 0) return ENODEV;
  ifaddrmsg body{};
  body.ifa_family = static_cast<unsigned char>(change.family);
  body.ifa_prefixlen = static_cast<unsigned char>(change.prefixLength);
  body.ifa_index = static_cast<unsigned>(index);
  auto bytes = message(RTM_DELADDR, NLM_F_ACK, &body, sizeof body);
  attribute(bytes, IFA_LOCAL, change.local.data(), size);
  Socket socket;
  return socket.transact(bytes, nullptr);
}

std::optional<std::string> linkWithLocalAddress(int family, const std::vector<std::uint8_t>& local) {
  ifaddrmsg body{};
  body.ifa_family = static_cast<unsigned char>(family);
  auto bytes = message(RTM_GETADDR, NLM_F_DUMP, &body, sizeof body);
  Socket socket;
  int found = 0;
  const int rc = socket.transact(bytes, [&](const nlmsghdr* m) {
    if (found == 0) found = interfaceWithLocalAddress(m, family, local);
  });
  if (rc != 0 || found == 0) return std::nullopt;
  char name[IF_NAMESIZE];
  if (!if_indextoname(static_cast<unsigned>(found), name)) return std::nullopt;
  return std::string(name);
}

}  // namespace platform
