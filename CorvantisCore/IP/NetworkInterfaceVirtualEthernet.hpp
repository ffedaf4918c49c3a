// The virtual Ethernet device: a TAP device standing in for a user-Ethernet controller. The
// helper keeps the device's own descriptor (userEthernet) for as long as the device lives and
// hands a copy to the VPN process as the interface's fileDescriptor. The network service the
// system makes for the new interface is removed at once, so the system leaves it alone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "CorvantisCore/IP/NetworkInterface.hpp"

namespace platform {
class DispatchQueue;
}

namespace corvantis {

class NetworkInterfaceVirtualEthernet {
 public:
  NetworkInterfaceVirtualEthernet() = default;
  ~NetworkInterfaceVirtualEthernet();
  NetworkInterfaceVirtualEthernet(const NetworkInterfaceVirtualEthernet&) = delete;
  NetworkInterfaceVirtualEthernet& operator=(const NetworkInterfaceVirtualEthernet&) = delete;

  // The index plays no part: the kernel numbers the interface ("en<n>").
  bool openVirtualEthernet(NetworkInterface& owner, std::int64_t index);
  // The owner closes its fileDescriptor first. Nothing happens without a device.
  void closeVirtualEthernet(NetworkInterface& owner);

  std::optional<int> userEthernet() const { return userEthernet_; }
  // Devices of this process being made or alive.
  static std::int32_t virtualEthernetCount();
  static std::shared_ptr<platform::DispatchQueue> ethernetQueue();

 private:
  bool createVirtualEthernet(NetworkInterface& owner);
  void releaseDevice();
  void log(NetworkInterface& owner, const std::string& line) const;

  std::optional<int> userEthernet_;
  std::optional<std::string> interfaceName_;
};

}  // namespace corvantis
