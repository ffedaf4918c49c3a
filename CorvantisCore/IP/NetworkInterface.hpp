// One network interface of the system: a tunnel device opened for a VPN process, or an existing
// interface wrapped by name so that its addresses, MTU and counters can be read.
//
// On Linux a utun is a persistent TUN device without packet information, still named
// "utun<unit>"; it lasts until close() (or the instance's release), not until its last
// descriptor closes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "CorvantisCore/Core/Logger.hpp"
#include "CorvantisCore/IP/EtherAddress.hpp"
#include "CorvantisCore/IP/ExpectedPrimaryServices.hpp"
#include "CorvantisCore/IP/IPAddress.hpp"
#include "CorvantisCore/IP/IPNetwork.hpp"

namespace corvantis {

class NetworkInterfaceFeth;
class NetworkInterfaceVirtualEthernet;

class NetworkInterface {
 public:
  enum class Status { closed, open, setup, attached };
  enum class OSILayer { layer2, layer3 };
  enum class SupportedTypes { utun, feth, en };
  enum class IPAddressMode { off, manual, automatic };

  static std::optional<SupportedTypes> supportedTypeFromRawValue(std::string_view rawValue);
  static std::string rawValue(SupportedTypes type);

  struct InterfaceIPNetwork {
    IPNetwork network;
    std::optional<IPAddress> destination;
    std::optional<IPAddress> broadcast;
  };

  struct AddressLists {
    std::vector<InterfaceIPNetwork> ipv4;
    std::vector<InterfaceIPNetwork> ipv6;
  };

  struct NameComponents {
    std::string type;
    std::optional<std::int64_t> index;
    bool operator==(const NameComponents&) const = default;
  };

  struct TrafficTotals {
    std::uint64_t in = 0;
    std::uint64_t out = 0;
    bool operator==(const TrafficTotals&) const = default;
  };

  using IfconfigArgument = std::variant<std::string, std::int64_t, EtherAddress>;

  explicit NetworkInterface(OSILayer osiLayer, std::shared_ptr<Logger> logger = nullptr);
  static std::shared_ptr<NetworkInterface> make(OSILayer osiLayer, std::shared_ptr<Logger> logger = nullptr);
  static std::shared_ptr<NetworkInterface> fromInterfaceType(std::string_view interfaceType,
                                                             std::shared_ptr<Logger> logger = nullptr);
  static std::shared_ptr<NetworkInterface> fromExistingInterface(std::string_view name,
                                                                 std::shared_ptr<Logger> logger = nullptr);
  ~NetworkInterface();
  NetworkInterface(const NetworkInterface&) = delete;
  NetworkInterface& operator=(const NetworkInterface&) = delete;

  OSILayer osiLayer;
  Status status = Status::closed;
  IPAddressMode ipv4Mode = IPAddressMode::off;
  IPAddressMode ipv6Mode = IPAddressMode::off;
  std::vector<InterfaceIPNetwork> interfaceIPv4;
  std::vector<InterfaceIPNetwork> interfaceIPv6;
  std::size_t mtu = 1500;
  std::optional<EtherAddress> etherAddress;
  std::optional<SupportedTypes> openedType;
  std::weak_ptr<Logger> logger;
  std::optional<std::string> bsdAdapter;
  std::optional<std::int32_t> fileDescriptor;
  std::optional<std::string> serviceId;

  // Non-link-local networks first, each group in system order.
  std::vector<IPNetwork> ipv4Addresses() const;
  std::vector<IPNetwork> ipv6Addresses() const;
  std::optional<IPNetwork> ipv4Address() const;
  std::optional<IPNetwork> ipv6Address() const;
  std::optional<std::string> interfaceName() const { return bsdAdapter; }
  // Bytes received and sent since the interface came up (not halved for layer 3: Linux TUN
  // counts each packet once).
  std::optional<TrafficTotals> trafficTotals() const;

  bool refresh();

  // Tunnel devices: a utun for layer 3; for layer 2 a fake-Ethernet pair unless forcedType
  // asks for the virtual Ethernet device.
  bool open(std::optional<std::int64_t> index = std::nullopt, std::optional<SupportedTypes> forcedType = std::nullopt);
  void closeFileDescriptor();
  void close();

  static std::optional<NameComponents> nameToComponents(std::string_view name, bool requireIndex);
  static std::optional<OSILayer> nameToOSILayer(std::string_view name);
  static std::optional<std::size_t> readInterfaceMTU(std::string_view name);
  static std::optional<EtherAddress> readInterfaceEtherAddress(std::string_view name);
  static std::optional<AddressLists> readInterfaceIPAddresses(std::string_view name);
  // False only when the link is known to be down.
  static bool isActive(std::string_view interface);
  static std::optional<std::string> interfaceName(const IPAddress& withIPAddress);
  static std::string formatted(std::uint64_t bytes);
  static std::string formattedBytesPerSecond(std::uint64_t bytesPerSecond);
  static std::int32_t runIfconfig(const std::vector<IfconfigArgument>& arguments);
  static void manuallyCleanupUnlinkedServicesInSets();
  static ExpectedPrimaryServicesResult getExpectedPrimaryServices();

  // The names other callers use for the same operations.
  static bool mediaIsActive(std::string_view interfaceName) { return isActive(interfaceName); }
  static std::optional<OSILayer> osiLayerForName(std::string_view name) { return nameToOSILayer(name); }
  static std::optional<NameComponents> splitName(std::string_view name) { return nameToComponents(name, false); }

 private:
  bool openUtun(std::int64_t index);
  bool openFakeEthernet(std::int64_t index);
  bool openVirtualEthernet(std::int64_t index);

  // Held only while their device may be open; the frame loop shares the pair.
  std::shared_ptr<NetworkInterfaceFeth> feth_;
  std::unique_ptr<NetworkInterfaceVirtualEthernet> virtualEthernet_;
  void log(LogLevel level, const std::string& line) const;
};

}  // namespace corvantis
