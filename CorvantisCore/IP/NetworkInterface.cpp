#include "CorvantisCore/IP/NetworkInterface.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <linux/if_link.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "CorvantisCore/Core/ToolPaths.hpp"
#include "CorvantisCore/IP/NetworkInterfaceFeth.hpp"
#include "CorvantisCore/IP/NetworkInterfaceVirtualEthernet.hpp"
#include "CorvantisCore/IP/NetworkInterface_PrivateAPI.hpp"
#include "CorvantisCore/IP/NetworkServiceCleanup.hpp"
#include "platform/foundation/ByteCountFormatter.hpp"
#include "platform/foundation/Spawn.hpp"
#include "platform/net/Netlink.hpp"
#include "platform/net/Tun.hpp"

namespace corvantis {

namespace {

std::vector<IPNetwork> linkLocalLast(const std::vector<NetworkInterface::InterfaceIPNetwork>& list,
                                     const IPNetwork& linkLocal) {
  std::vector<IPNetwork> first, last;
  for (const auto& entry : list) {
    (linkLocal.networkContains(entry.network.ipAddress()) ? last : first).push_back(entry.network);
  }
  first.insert(first.end(), last.begin(), last.end());
  return first;
}

// RFC 2863 operational states as rtnetlink reports them (linux/if.h clashes with net/if.h).
constexpr std::uint8_t kOperNotPresent = 1, kOperDown = 2, kOperLowerLayerDown = 3;

bool isIPFamily(const sockaddr* address) {
  return address && (address->sa_family == AF_INET || address->sa_family == AF_INET6);
}

}  // namespace

std::optional<NetworkInterface::SupportedTypes> NetworkInterface::supportedTypeFromRawValue(std::string_view rawValue) {
  if (rawValue == "utun") return SupportedTypes::utun;
  if (rawValue == "feth") return SupportedTypes::feth;
  if (rawValue == "en") return SupportedTypes::en;
  return std::nullopt;
}

std::string NetworkInterface::rawValue(SupportedTypes type) {
  switch (type) {
    case SupportedTypes::utun: return "utun";
    case SupportedTypes::feth: return "feth";
    case SupportedTypes::en: return "en";
  }
  return "";
}

NetworkInterface::NetworkInterface(OSILayer layer, std::shared_ptr<Logger> logger_)
    : osiLayer(layer), logger(logger_) {}

std::shared_ptr<NetworkInterface> NetworkInterface::make(OSILayer layer, std::shared_ptr<Logger> logger_) {
  return std::make_shared<NetworkInterface>(layer, std::move(logger_));
}

std::shared_ptr<NetworkInterface> NetworkInterface::fromInterfaceType(std::string_view interfaceType,
                                                                      std::shared_ptr<Logger> logger_) {
  auto layer = nameToOSILayer(interfaceType);
  if (!layer) return nullptr;
  return make(*layer, std::move(logger_));
}

std::shared_ptr<NetworkInterface> NetworkInterface::fromExistingInterface(std::string_view name,
                                                                          std::shared_ptr<Logger> logger_) {
  auto layer = nameToOSILayer(name);
  if (!layer) return nullptr;
  auto interface = make(*layer, std::move(logger_));
  interface->status = Status::attached;
  interface->bsdAdapter = std::string(name);
  if (!interface->refresh()) return nullptr;
  return interface;
}

NetworkInterface::~NetworkInterface() { close(); }

void NetworkInterface::log(LogLevel level, const std::string& line) const {
  if (auto target = logger.lock()) target->log(level, line);
}

std::vector<IPNetwork> NetworkInterface::ipv4Addresses() const {
  return linkLocalLast(interfaceIPv4, IPNetwork::linklocalIPv4Network());
}

std::vector<IPNetwork> NetworkInterface::ipv6Addresses() const {
  return linkLocalLast(interfaceIPv6, IPNetwork::linklocalIPv6Network());
}

std::optional<IPNetwork> NetworkInterface::ipv4Address() const {
  auto list = ipv4Addresses();
  if (list.empty()) return std::nullopt;
  return list.front();
}

std::optional<IPNetwork> NetworkInterface::ipv6Address() const {
  auto list = ipv6Addresses();
  if (list.empty()) return std::nullopt;
  return list.front();
}

std::optional<NetworkInterface::TrafficTotals> NetworkInterface::trafficTotals() const {
  if (!bsdAdapter) return std::nullopt;
  auto link = platform::linkByName(*bsdAdapter);
  if (!link || !link->rxBytes || !link->txBytes) return TrafficTotals{};
  return TrafficTotals{*link->rxBytes, *link->txBytes};
}

bool NetworkInterface::refresh() {
  if (!bsdAdapter) return false;
  if (auto value = readInterfaceMTU(*bsdAdapter)) mtu = *value;
  etherAddress = EtherAddress::fromInterface(*bsdAdapter);
  auto lists = readInterfaceIPAddresses(*bsdAdapter);
  if (!lists) return false;
  interfaceIPv4 = std::move(lists->ipv4);
  interfaceIPv6 = std::move(lists->ipv6);
  if (!interfaceIPv4.empty()) ipv4Mode = IPAddressMode::manual;
  if (!interfaceIPv6.empty()) ipv6Mode = IPAddressMode::manual;
  return true;
}

bool NetworkInterface::open(std::optional<std::int64_t> index, std::optional<SupportedTypes> forcedType) {
  if (status == Status::open) return true;
  if (status == Status::attached) return false;
  const std::int64_t unit = index.value_or(-1);
  if (osiLayer == OSILayer::layer3) return openUtun(unit);
  if (forcedType == SupportedTypes::feth) return openFakeEthernet(unit);
  if (forcedType == SupportedTypes::en) return openVirtualEthernet(unit);
  // This system counts as the current one, where the pair is the default and the virtual
  // Ethernet device is made only when asked for.
  constexpr bool fakeEthernetIsDefault = true;
  if (fakeEthernetIsDefault) return openFakeEthernet(unit);
  if (openVirtualEthernet(unit)) return true;
  log(LogLevel::error, "A Virtual Ethernet network interface could not be created. Changing driver.");
  return openFakeEthernet(unit);
}

bool NetworkInterface::openFakeEthernet(std::int64_t index) {
  feth_ = NetworkInterfaceFeth::make();
  if (feth_->openFakeEthernet(*this, index)) return true;
  feth_.reset();
  return false;
}

bool NetworkInterface::openVirtualEthernet(std::int64_t index) {
  virtualEthernet_ = std::make_unique<NetworkInterfaceVirtualEthernet>();
  if (virtualEthernet_->openVirtualEthernet(*this, index)) return true;
  virtualEthernet_.reset();
  return false;
}

bool NetworkInterface::openUtun(std::int64_t index) {
  log(LogLevel::error, "Opening utun network interface...");
  std::int64_t first = 10, last = 254;
  if (index >= 0) {
    if (index + 1 > std::numeric_limits<std::uint32_t>::max()) return false;
    first = last = index;
  }
  for (std::int64_t unit = first; unit <= last; ++unit) {
    const std::string name = "utun" + std::to_string(unit);
    const int fd = platform::openTun(name);
    if (fd >= 0) {
      fileDescriptor = fd;
      bsdAdapter = name;
      status = Status::open;
      openedType = SupportedTypes::utun;
      return true;
    }
    // The device itself missing or refused (no /dev/net/tun, no right): no unit can open.
    if (fd == -ENOENT || fd == -EPERM || fd == -EACCES || fd == -ENODEV || fd == -EMFILE || fd == -ENFILE) return false;
  }
  return false;
}

void NetworkInterface::closeFileDescriptor() {
  if (fileDescriptor && *fileDescriptor >= 0) {
    ::close(*fileDescriptor);
    fileDescriptor.reset();
  }
}

void NetworkInterface::close() {
  if (status != Status::open) return;
  closeFileDescriptor();
  // Each runs its own steps on ethernetQueue or stops its frame loop; no lock is held here.
  if (virtualEthernet_ && NetworkInterface_PrivateAPI::virtualEthernetSupportAvailable())
    virtualEthernet_->closeVirtualEthernet(*this);
  virtualEthernet_.reset();
  if (feth_) feth_->closeFakeEthernet();
  feth_.reset();
  // The TUN device is persistent (the VPN process attaches to it by name), so it goes here
  // rather than with its last descriptor.
  if (openedType == SupportedTypes::utun && bsdAdapter) {
    if (const int rc = platform::removeTun(*bsdAdapter); rc != 0 && rc != ENODEV) {
      log(LogLevel::error, "Could not remove " + *bsdAdapter + ": " + std::strerror(rc));
    }
  }
  status = Status::closed;
  openedType.reset();
}

void NetworkInterface::manuallyCleanupUnlinkedServicesInSets() {
  NetworkServiceCleanup::manuallyCleanupUnlinkedServicesInSets();
}

ExpectedPrimaryServicesResult NetworkInterface::getExpectedPrimaryServices() {
  return ExpectedPrimaryServices::getExpectedPrimaryServices();
}

std::optional<NetworkInterface::NameComponents> NetworkInterface::nameToComponents(std::string_view name,
                                                                                  bool requireIndex) {
  std::size_t i = 0;
  while (i < name.size() && name[i] >= 'a' && name[i] <= 'z') ++i;
  if (i == 0) return std::nullopt;
  const std::size_t letters = i;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
  const std::size_t digits = i - letters;
  if (requireIndex && digits == 0) return std::nullopt;
  if (i != name.size()) return std::nullopt;
  NameComponents components{std::string(name.substr(0, letters)), std::nullopt};
  if (digits > 0) {
    std::int64_t value = 0;
    bool fits = true;
    for (std::size_t k = letters; k < name.size(); ++k) {
      const int digit = name[k] - '0';
      if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
        fits = false;
        break;
      }
      value = value * 10 + digit;
    }
    if (fits) components.index = value;
  }
  return components;
}

std::optional<NetworkInterface::OSILayer> NetworkInterface::nameToOSILayer(std::string_view name) {
  auto components = nameToComponents(name, false);
  if (!components) return std::nullopt;
  const std::string& type = components->type;
  if (type == "utun" || type == "tun" || type == "ppp" || type == "gif") return OSILayer::layer3;
  if (type == "tap" || type == "vtap" || type == "feth" || type == "en" || type == "bridge" || type == "lo") {
    return OSILayer::layer2;
  }
  return std::nullopt;
}

std::optional<std::size_t> NetworkInterface::readInterfaceMTU(std::string_view name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return std::nullopt;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), name.size());
  std::optional<std::size_t> result;
  if (::ioctl(fd, SIOCGIFMTU, &request) == 0 && request.ifr_mtu >= 0) {
    result = static_cast<std::size_t>(request.ifr_mtu);
  }
  ::close(fd);
  return result;
}

std::optional<EtherAddress> NetworkInterface::readInterfaceEtherAddress(std::string_view name) {
  return EtherAddress::fromInterface(name);
}

std::optional<NetworkInterface::AddressLists> NetworkInterface::readInterfaceIPAddresses(std::string_view name) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  if (list == nullptr) return std::nullopt;
  AddressLists result;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr || name != entry->ifa_name || !isIPFamily(entry->ifa_addr)) continue;
    const bool ipv4 = entry->ifa_addr->sa_family == AF_INET;
    std::optional<InterfaceIPNetwork> item;
    if (entry->ifa_flags & IFF_POINTOPOINT) {
      auto network = IPNetwork::fromSockAddr(entry->ifa_addr, ipv4 ? 32u : 128u);
      if (!network) continue;
      std::optional<IPAddress> destination;
      if (isIPFamily(entry->ifa_dstaddr)) destination = IPAddress::fromSockAddr(entry->ifa_dstaddr);
      item = InterfaceIPNetwork{*network, destination, std::nullopt};
    } else if (entry->ifa_flags & IFF_BROADCAST) {
      if (entry->ifa_netmask == nullptr) continue;
      auto network = IPNetwork::fromSockAddr(entry->ifa_addr, entry->ifa_netmask);
      if (!network) continue;
      std::optional<IPAddress> broadcast;
      if (isIPFamily(entry->ifa_broadaddr)) broadcast = IPAddress::fromSockAddr(entry->ifa_broadaddr);
      item = InterfaceIPNetwork{*network, std::nullopt, broadcast};
    } else {
      continue;
    }
    (item->network.family() == IPAddress::Family::IPv4 ? result.ipv4 : result.ipv6).push_back(std::move(*item));
  }
  freeifaddrs(list);
  return result;
}

bool NetworkInterface::isActive(std::string_view interface) {
  // rtnetlink rather than sysfs: /sys shows the namespace it was mounted in, not the caller's.
  auto link = platform::linkByName(std::string(interface));
  if (!link) return true;
  if (link->operState) {
    switch (*link->operState) {
      case kOperNotPresent:
      case kOperDown:
      case kOperLowerLayerDown:
        return false;
      default:
        break;
    }
  }
  if (link->carrier && !*link->carrier) return false;
  return true;
}

std::optional<std::string> NetworkInterface::interfaceName(const IPAddress& withIPAddress) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> result;
  IPAddress wanted = withIPAddress;
  wanted.setLinkLocalScope(std::nullopt);
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
    auto address = IPAddress::fromSockAddr(entry->ifa_addr);
    if (!address) continue;
    address->setLinkLocalScope(std::nullopt);
    if (*address == wanted) {
      result = entry->ifa_name;
      break;
    }
  }
  freeifaddrs(list);
  return result;
}

std::string NetworkInterface::formatted(std::uint64_t bytes) { return platform::formatByteCount(bytes); }

std::string NetworkInterface::formattedBytesPerSecond(std::uint64_t bytesPerSecond) {
  return formatted(bytesPerSecond) + "/s";
}

std::int32_t NetworkInterface::runIfconfig(const std::vector<IfconfigArgument>& arguments) {
  const std::string tool = ToolPaths::resolve("/sbin/ifconfig").string();
  std::vector<std::string> words{tool};
  for (const auto& argument : arguments) {
    if (auto* text = std::get_if<std::string>(&argument)) words.push_back(*text);
    else if (auto* number = std::get_if<std::int64_t>(&argument)) words.push_back(std::to_string(*number));
    else words.push_back(std::get<EtherAddress>(argument).address());
  }
  // The tool starts with default signal handling, whatever the calling thread blocks.
  const auto spawned = platform::spawnProcess({.arguments = std::move(words)});
  if (!spawned) return -1;
  const pid_t pid = *spawned;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return WTERMSIG(status);
  return -1;
}

}  // namespace corvantis
