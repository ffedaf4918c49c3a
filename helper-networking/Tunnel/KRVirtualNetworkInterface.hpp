#pragma once

// A user-space TCP/IP stack (lwIP) on the descriptor of a VPN tunnel: packets read from the
// descriptor go into the stack, packets the stack sends are written to it. Connections made
// with KRVirtualTCPSocket and lookups made with KRVirtualHost leave through the tunnel.
//
// The stack is started once per process and never shut down; each interface adds its own
// record to it and becomes the default one.

#include "helper-networking/Addresses/KREtherAddress.hpp"
#include "helper-networking/Addresses/KRIPAddress.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct netif;
struct pbuf;
struct ip_addr;

namespace kr {

inline constexpr std::size_t kKRVirtualPacketSize = 65535;

class KRVirtualNetworkInterface : public std::enable_shared_from_this<KRVirtualNetworkInterface> {
public:
    // Corrected MTU and MSS for a given pair.
    struct Sizes {
        std::int32_t mtu;
        std::int32_t mss;
    };
    static Sizes correctedSizes(std::int32_t mtu, std::int32_t mss);
    // The MTU the stack's record gets: the stack announces and sends min(1460, MTU - 40), so
    // this makes it announce the MSS clamped to 536..1460 and never exceed the corrected MTU.
    static std::int32_t stackMtu(const Sizes& sizes);

    static std::vector<KRIPAddress> defaultDNSServers();

    static std::shared_ptr<KRVirtualNetworkInterface> virtualNetworkInterfaceWithFileDescriptor(
        std::int32_t fd, const std::string& networkInterface, std::int32_t mss);
    static std::shared_ptr<KRVirtualNetworkInterface> virtualNetworkInterfaceWithFileDescriptor(
        std::int32_t fd, const std::optional<KRIPNetwork>& ipv4Address, const std::optional<KRIPAddress>& ipv4Gateway,
        const std::optional<KRIPNetwork>& ipv6Address, const std::optional<KRIPAddress>& ipv6Gateway,
        const std::optional<KREtherAddress>& etherAddress, std::int32_t mtu, std::int32_t mss,
        std::vector<KRIPAddress> dnsServers = defaultDNSServers());

    ~KRVirtualNetworkInterface();
    KRVirtualNetworkInterface(const KRVirtualNetworkInterface&) = delete;
    KRVirtualNetworkInterface& operator=(const KRVirtualNetworkInterface&) = delete;

    void start();
    bool create();
    // May be called from any thread; the reader wakes because the descriptor is shut down first.
    void close();
    static bool setNonBlocking(std::int32_t fd);

    // The servers the virtual host lookup asks, in order: the last started interface's.
    static std::vector<KRIPAddress> dnsServers();

    ::netif* netif() const { return netif_; }
    std::uint8_t* inputBuffer() const { return inputBuffer_.get(); }
    std::uint8_t* outputBuffer() const { return outputBuffer_.get(); }
    std::int32_t vpnFd() const { return vpnFd_.load(); }
    void setVpnFd(std::int32_t fd) { vpnFd_.store(fd); }
    bool isTap() const { return isTap_; }
    void setIsTap(bool value) { isTap_ = value; }
    bool terminate() const { return terminate_.load(); }
    void setTerminate(bool value) { terminate_.store(value); }
    const std::optional<KRIPNetwork>& ipv4Address() const { return ipv4Address_; }
    void setIpv4Address(std::optional<KRIPNetwork> value) { ipv4Address_ = std::move(value); }
    const std::optional<KRIPAddress>& ipv4Gateway() const { return ipv4Gateway_; }
    void setIpv4Gateway(std::optional<KRIPAddress> value) { ipv4Gateway_ = std::move(value); }
    const std::optional<KRIPNetwork>& ipv6Address() const { return ipv6Address_; }
    void setIpv6Address(std::optional<KRIPNetwork> value) { ipv6Address_ = std::move(value); }
    const std::optional<KRIPAddress>& ipv6Gateway() const { return ipv6Gateway_; }
    void setIpv6Gateway(std::optional<KRIPAddress> value) { ipv6Gateway_ = std::move(value); }
    const KREtherAddress& etherAddress() const { return etherAddress_; }
    void setEtherAddress(KREtherAddress value) { etherAddress_ = std::move(value); }
    std::int32_t mtu() const { return mtu_; }
    void setMtu(std::int32_t value) { mtu_ = value; }
    std::int32_t mss() const { return mss_; }
    void setMss(std::int32_t value) { mss_ = value; }

    // True until the IP processing thread has ended.
    bool isReading() const { return reading_.load(); }

    // A newly allocated stack address record, or nothing; never freed.
    static ip_addr* ipAddressToLwIP(const std::optional<KRIPAddress>& address);

private:
    KRVirtualNetworkInterface() = default;
    void ipProcessingThread();
    static std::int8_t netifInit(::netif* record);
    static std::int8_t writePacket(::netif* record, ::pbuf* packet);

    std::thread taskThread;
    bool isTap_ = false;
    std::atomic<bool> terminate_{false};
    std::atomic<std::int32_t> vpnFd_{-1};
    std::int32_t mtu_ = 0;
    std::int32_t mss_ = 0;
    ::netif* netif_ = nullptr;
    bool netifAdded_ = false;  // set by create once the stack holds the record
    std::unique_ptr<std::uint8_t[]> inputBuffer_;
    std::unique_ptr<std::uint8_t[]> outputBuffer_;
    std::optional<KRIPNetwork> ipv4Address_;
    std::optional<KRIPAddress> ipv4Gateway_;
    std::optional<KRIPNetwork> ipv6Address_;
    std::optional<KRIPAddress> ipv6Gateway_;
    KREtherAddress etherAddress_ = KREtherAddress::etherAddressWithRandomLocalAddress();
    std::vector<KRIPAddress> dnsServers_;
    std::atomic<bool> reading_{false};
    // Held around every use of the descriptor's number outside the reader's wait, so that the
    // number is closed only once neither the reader nor the stack's writer can still use it.
    std::mutex fdMutex_;
    void finishReading();
};

} // namespace kr
