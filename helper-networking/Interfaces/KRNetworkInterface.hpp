#pragma once

// One network interface of the system: a device of our own (utun, tun, vtap, a fake-Ethernet
// pair or a virtual Ethernet device) or one that exists, its addresses, its packets and its
// registration as a network service in the dynamic store.
//
// On Linux a utun is a TUN device that keeps the kernel's 4-byte packet-information header
// ({flags, EtherType}) in place of the BSD address-family header; tun and vtap are TUN and TAP
// devices without it. Configuration goes through the interface tool ("/sbin/ifconfig", our
// shim), whose query form prints what the BSD tool prints.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "helper-networking/Addresses/KREtherAddress.hpp"
#include "helper-networking/Addresses/KRIPAddress.hpp"
#include "helper-networking/Buffer/KRBuffer.hpp"

namespace platform {
class NetworkPreferences;
}

namespace corvantis {
class NetworkInterface;
class NetworkInterfaceVirtualEthernet;
}

namespace kr {

struct KRFethPair;

// One entry of ipv4Addresses or ipv6Addresses; no destination stands for the null placeholder.
struct KRInterfaceAddress {
    KRIPNetwork network;
    std::optional<KRIPAddress> destination;
};

// One entry read from the interface tool's output.
struct KRIfconfigEntry {
    std::string kind; // "inet", "inet6", "ether" or "mtu"
    std::optional<KRIPNetwork> network;
    std::optional<KRIPAddress> destination;
    std::optional<KREtherAddress> ether;
    std::int64_t mtu = 0;
};

class KRNetworkInterface {
public:
    // The interface tool's and the route tool's arguments; monostate is the null placeholder.
    using Argument = std::variant<std::monostate, std::string, std::int64_t, KRIPAddress, KREtherAddress>;

    KRNetworkInterface();
    ~KRNetworkInterface();
    KRNetworkInterface(const KRNetworkInterface&) = delete;
    KRNetworkInterface& operator=(const KRNetworkInterface&) = delete;

    // Configuration.
    void setInterfaceClass(const std::string& name);
    void setOSILayer(std::int64_t layer);
    void addIPv4AddressAndMask(const std::optional<KRIPNetwork>& network);
    void addIPv4AddressAndMask(const std::optional<KRIPNetwork>& network, const std::optional<KRIPAddress>& destination);
    void addIPv6AddressAndMask(const std::optional<KRIPNetwork>& network);
    void setMTU(std::int64_t value);
    void setEthernetAddress(const KREtherAddress& address);
    std::optional<KREtherAddress> getEthernetAddress() const;
    std::optional<KREtherAddress> etherAddress() const { return getEthernetAddress(); }
    void setEtherAddress(const std::optional<KREtherAddress>& address);
    void addDNSServer(const KRIPAddress& address) { dnsServers_.push_back(address); }
    void addWINSServer(const KRIPAddress& address) { winsServers_.push_back(address); }
    void addSearchDomain(const std::string& domain) { searchDomains_.push_back(domain); }
    void setDomain(const std::string& domain) { domain_ = domain; }
    void setIPv4Mode(std::int64_t mode) { ipv4Mode_ = mode; }
    void setIPv6Mode(std::int64_t mode) { ipv6Mode_ = mode; }

    // Descriptor and devices.
    void closeFileDescriptor();
    std::int64_t openTun(std::int64_t index);
    std::int64_t openTap(std::int64_t index);
    std::int64_t openUtun(std::int64_t index);
    static bool setNonBlocking(int descriptor);
    static bool doesInterfaceExist(const std::string& name);

    // Packets.
    std::int64_t write(KRBuffer& buffer);
    std::int64_t write(KRBuffer& buffer, std::int64_t lengthToWrite);
    std::shared_ptr<KRBuffer> read();
    std::int64_t readToBuffer(KRBuffer& buffer);
    std::int64_t readToBuffer(KRBuffer& buffer, std::int32_t padding);

    // Tools and facts.
    static std::int64_t ifconfig(const std::vector<Argument>& arguments);
    static std::int64_t route(const std::vector<Argument>& arguments);
    static std::vector<KRIfconfigEntry> getIfconfigData(const std::string& name);
    // The reading rules of getIfconfigData over lines of tool output.
    static std::vector<KRIfconfigEntry> parseIfconfigOutput(const std::vector<std::string>& lines);
    // The argument conversion: ether addresses only for the interface tool.
    static std::vector<std::string> argumentWords(const std::vector<Argument>& arguments, bool forInterfaceTool);
    static std::int64_t flushDNS();
    std::pair<std::uint64_t, std::uint64_t> getTraffic() const;
    std::array<std::uint64_t, 2> getTrafficAsArray() const;

    std::int64_t getStatus() const { return status_; }
    std::optional<std::string> getInterfaceName() const { return bsdAdapter_; }
    int fileDescriptor() const { return fileDescriptor_; }
    void setFileDescriptor(int descriptor) { fileDescriptor_ = descriptor; }
    bool isOpen() const { return fileDescriptor_ >= 0; }
    std::int64_t mtu() const { return mtu_; }
    const std::vector<KRInterfaceAddress>& ipv4Addresses() const { return ipv4Addresses_; }
    const std::vector<KRInterfaceAddress>& ipv6Addresses() const { return ipv6Addresses_; }
    std::int64_t osiLayer() const { return osiLayer_; }
    std::int64_t bsdAdapterClass() const { return bsdAdapterClass_; }
    std::int64_t ipv4Mode() const { return ipv4Mode_; }
    std::int64_t ipv6Mode() const { return ipv6Mode_; }
    std::optional<std::string> serviceId() const { return serviceId_; }
    std::optional<std::string> domain() const { return domain_; }

    // Life cycle.
    void createInterface();
    void attachToExistingInterface(const std::string& name) { attachToExistingInterface(name, true); }
    void attachToExistingInterface(const std::string& name, bool andRegister);
    void removeInterface();
    void close();

    // Registration in the dynamic store and the network-preferences clean-up.
    void registerWithDynamicStore();
    void removeFromDynamicStore();
    void registerFethInDynamicStore();
    void removeFethInDynamicStore();
    static std::optional<std::string> getServiceForBSDInterface(const std::string& name);
    void removeUserEthernetServiceForBSDInterface(const std::optional<std::string>& name);
    static void manuallyRemoveServiceFromSets(const std::string& serviceId, platform::NetworkPreferences& preferences);
    static void manuallyCleanupUnlinkedServicesInSets();

    // Fake-Ethernet pair and virtual Ethernet device.
    std::int64_t openFeth(std::int64_t index);
    static std::int32_t getMaximumFethMTU();
    static bool setMaximumFethMTU(std::int32_t value);
    void closeFeth();
    std::optional<std::string> fethAdapterName() const;
    std::optional<std::string> fethPairedAdapterName() const;
    static bool virtualEthernetSupportAvailable();
    std::int64_t openUserEthernet(std::int64_t index);
    void closeUserEthernet();
    static bool isEtherAddressInUse(const KREtherAddress& address);
    // Devices made and alive; read on the Ethernet queue.
    static std::int32_t virtualEthernetCount();

private:
    void applyIPv4(const KRInterfaceAddress& entry);
    void applyIPv6(const KRInterfaceAddress& entry);
    std::string chooseServiceId();
    std::int64_t openTunTap(std::int64_t index, const char* prefix, short kind);

    std::int64_t osiLayer_ = 3;
    std::int64_t status_ = 0;
    std::int64_t ipv4Mode_ = 1;
    std::int64_t ipv6Mode_ = 0;
    std::vector<KRIPAddress> dnsServers_;
    std::vector<std::string> searchDomains_;
    std::optional<std::string> domain_;
    std::vector<KRIPAddress> winsServers_;
    std::optional<std::string> bsdAdapter_;
    std::int64_t bsdAdapterClass_ = -1;
    int fileDescriptor_ = -1;
    bool trafficInWorkaround_ = false;
    bool trafficOutWorkaround_ = false;
    std::optional<std::string> serviceId_;
    std::shared_ptr<KRFethPair> feth_;
    // The virtual Ethernet device and the landed interface it is made for.
    std::unique_ptr<corvantis::NetworkInterfaceVirtualEthernet> userEthernet_;
    std::shared_ptr<corvantis::NetworkInterface> userEthernetOwner_;
    mutable std::mutex etherMutex_;
    std::optional<KREtherAddress> etherAddress_;
    std::vector<KRInterfaceAddress> ipv4Addresses_;
    std::vector<KRInterfaceAddress> ipv6Addresses_;
    std::int64_t mtu_ = 1500;
};

} // namespace kr
