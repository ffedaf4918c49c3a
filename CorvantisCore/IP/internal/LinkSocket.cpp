#include "CorvantisCore/IP/internal/LinkSocket.hpp"

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace corvantis::internal {
namespace {

// Appends an attribute; nested attributes get their length fixed by `close`.
struct Message {
  std::vector<char> bytes;

  explicit Message(std::uint16_t type, std::uint16_t flags) {
    bytes.resize(NLMSG_LENGTH(sizeof(ifinfomsg)));
    auto* header = reinterpret_cast<nlmsghdr*>(bytes.data());
    header->nlmsg_type = type;
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
    reinterpret_cast<ifinfomsg*>(NLMSG_DATA(header))->ifi_family = AF_UNSPEC;
  }
  ifinfomsg* info() { return reinterpret_cast<ifinfomsg*>(NLMSG_DATA(reinterpret_cast<nlmsghdr*>(bytes.data()))); }
  std::size_t open(std::uint16_t type) {
    std::size_t at = bytes.size();
    rtattr attribute{RTA_LENGTH(0), type};
    bytes.insert(bytes.end(), reinterpret_cast<char*>(&attribute), reinterpret_cast<char*>(&attribute) + sizeof attribute);
    return at;
  }
  void close(std::size_t at) { reinterpret_cast<rtattr*>(bytes.data() + at)->rta_len = static_cast<unsigned short>(bytes.size() - at); }
  void add(std::uint16_t type, const void* data, std::size_t size) {
    std::size_t at = open(type);
    bytes.insert(bytes.end(), static_cast<const char*>(data), static_cast<const char*>(data) + size);
    close(at);
    bytes.resize(NLMSG_ALIGN(bytes.size()));
  }
  void add(std::uint16_t type, const std::string& text) { add(type, text.c_str(), text.size() + 1); }
  void raw(const void* data, std::size_t size) {
    bytes.insert(bytes.end(), static_cast<const char*>(data), static_cast<const char*>(data) + size);
  }
  unsigned finish() {
    reinterpret_cast<nlmsghdr*>(bytes.data())->nlmsg_len = static_cast<unsigned>(bytes.size());
    return static_cast<unsigned>(bytes.size());
  }
};

}  // namespace

LinkSocket::LinkSocket() {
  fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd_ < 0) return;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

LinkSocket::~LinkSocket() {
  if (fd_ >= 0) ::close(fd_);
}

int LinkSocket::transact(void* request, unsigned length) {
  if (fd_ < 0) return EBADF;
  auto* header = static_cast<nlmsghdr*>(request);
  header->nlmsg_seq = ++sequence_;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd_, request, length, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return errno;
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    ssize_t n;
    do {
      n = ::recv(fd_, buffer, sizeof buffer, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return n == 0 ? EIO : errno;
    if (auto error = acknowledgement(buffer, static_cast<std::size_t>(n), sequence_)) return *error;
  }
}

std::optional<int> LinkSocket::acknowledgement(const void* buffer, std::size_t size, unsigned sequence) {
  int remaining = static_cast<int>(size);
  for (auto* m = static_cast<const nlmsghdr*>(buffer); NLMSG_OK(m, remaining); m = NLMSG_NEXT(m, remaining)) {
    if (m->nlmsg_seq != sequence || m->nlmsg_type != NLMSG_ERROR) continue;
    // Too short for its error, or an error that is no negated errno value (at most 4095).
    if (m->nlmsg_len < NLMSG_LENGTH(sizeof(int))) return EPROTO;
    int error = 0;
    std::memcpy(&error, NLMSG_DATA(m), sizeof error);
    if (error > 0 || error < -4095) return EPROTO;
    return -error;
  }
  return std::nullopt;
}

int LinkSocket::createVethPair(const std::string& name, const std::string& peerName) {
  if (name.size() >= IFNAMSIZ || peerName.size() >= IFNAMSIZ) return EINVAL;
  Message message(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
  message.add(IFLA_IFNAME, name);
  auto linkInfo = message.open(IFLA_LINKINFO);
  message.add(IFLA_INFO_KIND, "veth", 4);
  auto data = message.open(IFLA_INFO_DATA);
  auto peer = message.open(VETH_INFO_PEER);
  ifinfomsg peerInfo{};
  peerInfo.ifi_family = AF_UNSPEC;
  message.raw(&peerInfo, sizeof peerInfo);
  message.add(IFLA_IFNAME, peerName);
  message.close(peer);
  message.close(data);
  message.close(linkInfo);
  unsigned length = message.finish();
  return transact(message.bytes.data(), length);
}

int LinkSocket::deleteLink(const std::string& name) {
  Message message(RTM_DELLINK, 0);
  message.add(IFLA_IFNAME, name);
  unsigned length = message.finish();
  return transact(message.bytes.data(), length);
}

int LinkSocket::setAlias(const std::string& name, const std::string& alias) {
  Message message(RTM_NEWLINK, 0);
  message.add(IFLA_IFNAME, name);
  message.add(IFLA_IFALIAS, alias);
  unsigned length = message.finish();
  return transact(message.bytes.data(), length);
}

}  // namespace corvantis::internal
