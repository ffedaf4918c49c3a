// Small rtnetlink client: the link and route facts and changes the BSD-shaped layers above need.
// Every call opens its own socket in the calling thread's network namespace.
#pragma once

#include <linux/netlink.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct LinkInfo {
  int index = 0;
  std::string name;
  unsigned flags = 0;  // IFF_*
  unsigned mtu = 0;
  std::optional<std::uint8_t> operState;  // IF_OPER_*
  std::optional<bool> carrier;
  std::optional<std::uint64_t> rxBytes;
  std::optional<std::uint64_t> txBytes;
  std::vector<std::uint8_t> hardwareAddress;
};

// Nothing when the link does not exist or the kernel cannot be asked.
std::optional<LinkInfo> linkByName(const std::string& name);

struct RouteEntry {
  int family = 0;  // AF_INET or AF_INET6
  unsigned prefixLength = 0;
  std::vector<std::uint8_t> destination;  // empty for a default route
  std::vector<std::uint8_t> gateway;      // empty without one
  std::vector<std::uint8_t> preferredSource;
  int outputInterface = 0;  // 0: none
  std::uint8_t type = 0;    // RTN_*
  std::uint32_t flags = 0;  // RTM_F_*
  std::uint32_t table = 0;
};

// The main table's unicast, unreachable, prohibit and blackhole routes of one family, in kernel
// order; with includeCloned the cached (cloned) routes follow. Nothing when the dump fails.
std::optional<std::vector<RouteEntry>> dumpRoutes(int family, bool includeCloned);

struct RouteChange {
  int family = 0;
  unsigned prefixLength = 0;
  std::vector<std::uint8_t> destination;
  std::vector<std::uint8_t> gateway;
  std::vector<std::uint8_t> preferredSource;
  std::string interface;  // empty: none
  bool reject = false;
  bool isStatic = true;
};

// 0 on success, otherwise the errno value the kernel answered (or an errno of our own when the
// interface name is unknown: ENODEV).
int addRoute(const RouteChange& change);
int deleteRoute(const RouteChange& change);

struct LinkChange {
  std::optional<unsigned> mtu;
  std::optional<bool> up;
  std::optional<std::array<std::uint8_t, 6>> hardwareAddress;
};
int changeLink(const std::string& name, const LinkChange& change);
int deleteLink(const std::string& name);

struct AddressChange {
  int family = 0;
  std::vector<std::uint8_t> local;
  std::vector<std::uint8_t> peer;  // empty: not point-to-point
  unsigned prefixLength = 0;
  bool prefixRoute = true;  // false: the kernel adds no route to the prefix
  bool broadcast = false;   // IPv4: the prefix's broadcast address too
};
// Adds the address to the link, or replaces it when it is there already.
int addAddress(const std::string& name, const AddressChange& change);
// Takes the address (local and prefix length of `change`) off the link.
int deleteAddress(const std::string& name, const AddressChange& change);

// The name of a link that has `local` as one of its own addresses; nothing when none has.
std::optional<std::string> linkWithLocalAddress(int family, const std::vector<std::uint8_t>& local);

// Reading the kernel's answers, apart from the socket (each message handed on has passed
// NLMSG_OK).

// Walks one received buffer of the answer to request `sequence`, handing `each` its messages (of
// a plain request only the first). The errno value (0: success) once the answer has ended, EPROTO
// for an acknowledgement that holds none; nothing while the answer goes on in the next buffer.
// The readers below give nothing for a message too short for its body.
std::optional<int> readAnswer(const void* buffer, std::size_t size, std::uint32_t sequence, bool dump,
                              const std::function<void(const nlmsghdr*)>& each);
// An RTM_NEWLINK message's link; nothing for any other message.
std::optional<LinkInfo> linkFromMessage(const nlmsghdr* message);
// A route of a dump as dumpRoutes keeps it: of `family`, of the main table, of the kinds listed
// there, and cloned or not as the pass asks; nothing otherwise.
std::optional<RouteEntry> routeFromMessage(const nlmsghdr* message, int family, bool cloned);
// The interface index of an RTM_NEWADDR message of `family` that names `local` as the link's own
// address; 0 otherwise.
int interfaceWithLocalAddress(const nlmsghdr* message, int family, const std::vector<std::uint8_t>& local);

}  // namespace platform
