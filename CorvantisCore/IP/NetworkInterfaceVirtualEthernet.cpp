#include "CorvantisCore/IP/NetworkInterfaceVirtualEthernet.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "CorvantisCore/IP/NetworkInterface_PrivateAPI.hpp"
#include "CorvantisCore/IP/NetworkServiceCleanup.hpp"
#include "CorvantisCore/IP/internal/LinkSocket.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/net/Netlink.hpp"
#include "platform/sysconfig/NetworkPreferences.hpp"

namespace corvantis {
namespace {

using namespace std::chrono_literals;

// Touched only on ethernetQueue.
std::int32_t gVirtualEthernetCount = 0;

bool serviceListed(const std::string& interfaceName, bool* readable) {
  auto preferences = platform::NetworkPreferences::create("TamberlynService");
  *readable = preferences != nullptr;
  if (!preferences) return false;
  auto services = preferences->copyAllServices();
  if (services.empty()) *readable = false;
  for (const auto& service : services)
    if (service.interfaceName == interfaceName) return true;
  return false;
}

std::optional<std::string> listedServiceId(const std::string& interfaceName) {
  auto preferences = platform::NetworkPreferences::create("TamberlynService");
  if (!preferences) return std::nullopt;
  for (const auto& service : preferences->copyAllServices())
    if (service.interfaceName == interfaceName) return service.serviceId;
  return std::nullopt;
}

void setLinkUp(const std::string& name, bool up) {
  platform::LinkChange change;
  change.up = up;
  platform::changeLink(name, change);
}

bool linkEnabled(const std::string& name) {
  auto link = platform::linkByName(name);
  return link && (link->flags & IFF_UP) != 0 && (link->flags & IFF_RUNNING) != 0;
}

}  // namespace

std::shared_ptr<platform::DispatchQueue> NetworkInterfaceVirtualEthernet::ethernetQueue() {
  static const auto queue = platform::DispatchQueue::create("com.corvantis.Tamberlyn.NetworkInterfaceEthernet",
                                                            platform::DispatchQueue::Attributes::serial,
                                                            platform::QoS::defaultQoS);
  return queue;
}

std::int32_t NetworkInterfaceVirtualEthernet::virtualEthernetCount() {
  return ethernetQueue()->syncResult([] { return gVirtualEthernetCount; });
}

NetworkInterfaceVirtualEthernet::~NetworkInterfaceVirtualEthernet() {
  if (userEthernet_) ethernetQueue()->sync([this] { releaseDevice(); });
}

void NetworkInterfaceVirtualEthernet::log(NetworkInterface& owner, const std::string& line) const {
  if (auto logger = owner.logger.lock()) logger->log(LogLevel::error, line);
}

bool NetworkInterfaceVirtualEthernet::openVirtualEthernet(NetworkInterface& owner, std::int64_t) {
  log(owner, "Opening Virtual Ethernet network interface...");
  return ethernetQueue()->syncResult([&] { return createVirtualEthernet(owner); });
}

// Link down, descriptor closed, count restored; the service needs the name and is not touched.
void NetworkInterfaceVirtualEthernet::releaseDevice() {
  if (!userEthernet_) return;
  if (interfaceName_) setLinkUp(*interfaceName_, false);
  ::close(*userEthernet_);
  userEthernet_.reset();
  interfaceName_.reset();
  --gVirtualEthernetCount;
}

bool NetworkInterfaceVirtualEthernet::createVirtualEthernet(NetworkInterface& owner) {
  if (!NetworkInterface_PrivateAPI::virtualEthernetSupportAvailable()) return false;
  if (!owner.etherAddress) owner.etherAddress = EtherAddress::random(true);
  if (!owner.etherAddress) return false;
  for (const auto& address : EtherAddress::systemEtherAddresses())
    if (address.address() == owner.etherAddress->address()) return false;

  ++gVirtualEthernetCount;
  const std::string productName = "Tamberlyn Virtual Ethernet " + std::to_string(gVirtualEthernetCount);

  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq request{};
  request.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::strncpy(request.ifr_name, "en%d", IFNAMSIZ - 1);
  if (fd < 0 || ioctl(fd, TUNSETIFF, &request) != 0) {
    if (fd >= 0) ::close(fd);
    log(owner, "Creating interface failed");
    --gVirtualEthernetCount;
    return false;
  }
  userEthernet_ = fd;
  const std::string name(request.ifr_name, strnlen(request.ifr_name, IFNAMSIZ));
  interfaceName_ = name;
  // What the system does for every new Ethernet interface: give it a network service.
  platform::NetworkPreferences::addSystemEthernetService(name);

  ifreq hardware{};
  std::strncpy(hardware.ifr_name, name.c_str(), IFNAMSIZ - 1);
  hardware.ifr_hwaddr.sa_family = 1;  // ARPHRD_ETHER
  auto text = owner.etherAddress->address();
  unsigned bytes[6];
  if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &bytes[0], &bytes[1], &bytes[2], &bytes[3], &bytes[4], &bytes[5]) == 6) {
    for (int i = 0; i < 6; ++i) hardware.ifr_hwaddr.sa_data[i] = static_cast<char>(bytes[i]);
    ioctl(fd, SIOCSIFHWADDR, &hardware);
  }
  internal::LinkSocket links;
  links.setAlias(name, productName);

  bool enabled = false;
  for (int attempt = 0; attempt < 4 && !enabled; ++attempt) {
    setLinkUp(name, true);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!(enabled = linkEnabled(name)) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    if (!enabled) NetworkInterface::runIfconfig({name, std::string("up")});
  }
  if (!enabled) {
    log(owner, "Activating interface failed");
    releaseDevice();
    return false;
  }

  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    log(owner, "Failed to get file descriptor");
    releaseDevice();
    return false;
  }
  owner.fileDescriptor = copy;
  owner.bsdAdapter = name;

  for (int look = 0; look < 100 && !owner.serviceId; ++look) {
    if (auto id = listedServiceId(name)) {
      owner.serviceId = id;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  if (!owner.serviceId) {
    log(owner, "Failed to get service id");
    closeVirtualEthernet(owner);
    ::close(copy);
    owner.fileDescriptor.reset();
    return false;
  }
  NetworkServiceCleanup::removeService(name, owner.serviceId);
  owner.status = NetworkInterface::Status::open;
  owner.openedType = NetworkInterface::SupportedTypes::en;
  return true;
}

void NetworkInterfaceVirtualEthernet::closeVirtualEthernet(NetworkInterface& owner) {
  auto body = [&] {
    if (!userEthernet_ || !owner.bsdAdapter) return;
    const std::string name = *owner.bsdAdapter;
    setLinkUp(name, false);
    NetworkServiceCleanup::removeService(name, owner.serviceId);
    ::close(*userEthernet_);
    userEthernet_.reset();
    interfaceName_.reset();
    --gVirtualEthernetCount;
    for (int look = 0; look < 100; ++look) {
      bool readable = false;
      if (!serviceListed(name, &readable) || !readable) break;
      std::this_thread::sleep_for(100ms);
    }
  };
  // Called from createVirtualEthernet, the queue is already ours.
  if (platform::DispatchQueue::current() == ethernetQueue())
    body();
  else
    ethernetQueue()->sync(body);
}

}  // namespace corvantis
