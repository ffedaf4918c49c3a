/*
 * Joins a tunnel descriptor to lwIP inside the process. A factory checks and stores the settings,
 * then start() brings up the stack, registers the interface record through create() and launches a
 * reader thread. The reader hands packets to the record's input function, while the stack sends
 * through writePacket(). lwIP's core lock covers changes to the record, and fdMutex_ covers the
 * descriptor's number, which close() and the reader agree on who gives up. The DNS server list is
 * shared by the process and replaced by each start() that gets the stack running.
 */
#include "helper-networking/Tunnel/KRVirtualNetworkInterface.hpp"

#include "helper-networking/Interfaces/KRNetworkInterface.hpp"

// The build's lwipopts.h declares its core lock without C linkage.
extern "C" {
void sys_lock_tcpip_core(void);
void sys_unlock_tcpip_core(void);
}

#include <lwip/etharp.h>
#include <lwip/ethip6.h>
#include <lwip/ip_addr.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/sys.h>
#include <lwip/tcpip.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace kr {

namespace {

// Guards currentServers, which start() replaces while lookups on other threads may be copying it.
std::mutex serversMutex;
std::vector<KRIPAddress> currentServers = KRVirtualNetworkInterface::defaultDNSServers();

// Runs f on the stack's thread, or under its core lock, and waits for it.
template <typename F>
void underCoreLock(F&& f)
{
    LOCK_TCPIP_CORE();
    f();
    UNLOCK_TCPIP_CORE();
}

// The stack runs once per process; false when it could not be started.
bool startStackOnce()
{
    static std::mutex mutex;
    static bool started = false;
    std::lock_guard lock(mutex);
    if (started) return true;
    sys_sem_t done;
    if (sys_sem_new(&done, 0) != ERR_OK) return false;
    // The callback runs on the stack's own thread and signals a semaphore in this frame, so the
    // wait below must finish before the semaphore is freed and the function returns.
    tcpip_init([](void* semaphore) { sys_sem_signal(static_cast<sys_sem_t*>(semaphore)); }, &done);
    sys_sem_wait(&done);
    sys_sem_free(&done);
    started = true;
    return true;
}

} // namespace

// Brings both sizes into a usable range, the MTU first because the MSS fallback is derived from
// it. An MTU of 9001 becomes 1500, and an MSS of 0 then becomes 1460, leaving 40 bytes for the
// IPv4 and TCP headers.
KRVirtualNetworkInterface::Sizes KRVirtualNetworkInterface::correctedSizes(std::int32_t mtu, std::int32_t mss)
{
    if (mtu < 576) mtu = 576;
    else if (mtu > 9000) mtu = 1500;
    if (mss < 1) mss = mtu - 40;
    else if (mss - 40 > mtu) mss = mtu - 40;
    return {mtu, mss};
}

// With an MTU of 1500, an MSS of 1200 gives 1240 and an MSS of 100 is raised to 536 and gives 576.
// The result never exceeds 1500, so it fits the record's 16-bit field.
std::int32_t KRVirtualNetworkInterface::stackMtu(const Sizes& sizes)
{
    return std::min(sizes.mtu, std::clamp(sizes.mss, 536, 1460) + 40);
}

std::vector<KRIPAddress> KRVirtualNetworkInterface::defaultDNSServers()
{
    return {*KRIPAddress::ipAddressWithAddress(std::string("1.1.1.1")),
            *KRIPAddress::ipAddressWithAddress(std::string("1.0.0.1"))};
}

std::vector<KRIPAddress> KRVirtualNetworkInterface::dnsServers()
{
    std::lock_guard lock(serversMutex);
    return currentServers;
}

// Takes the settings from an existing interface: its first IPv4 entry supplies both the address
// and, from the destination, the gateway. Without an IPv4 entry the overload below returns
// nothing.
std::shared_ptr<KRVirtualNetworkInterface> KRVirtualNetworkInterface::virtualNetworkInterfaceWithFileDescriptor(
    std::int32_t fd, const std::string& networkInterface, std::int32_t mss)
{
    KRNetworkInterface attached;
    attached.attachToExistingInterface(networkInterface, false);
    if (attached.getStatus() != 3) return nullptr;
    std::optional<KRIPNetwork> address;
    std::optional<KRIPAddress> gateway;
    if (!attached.ipv4Addresses().empty()) {
        address = attached.ipv4Addresses().front().network;
        gateway = attached.ipv4Addresses().front().destination;
    }
    return virtualNetworkInterfaceWithFileDescriptor(fd, address, gateway, std::nullopt, std::nullopt,
                                                     attached.etherAddress(), static_cast<std::int32_t>(attached.mtu()),
                                                     mss);
}

std::shared_ptr<KRVirtualNetworkInterface> KRVirtualNetworkInterface::virtualNetworkInterfaceWithFileDescriptor(
    std::int32_t fd, const std::optional<KRIPNetwork>& ipv4Address, const std::optional<KRIPAddress>& ipv4Gateway,
    const std::optional<KRIPNetwork>&, const std::optional<KRIPAddress>&, const std::optional<KREtherAddress>& etherAddress,
    std::int32_t mtu, std::int32_t mss, std::vector<KRIPAddress> dnsServers)
{
    // When a factory returns nothing the descriptor stays open and still belongs to the caller,
    // since the destructor does not close it.
    if (fd < 0) return nullptr;
    std::shared_ptr<KRVirtualNetworkInterface> object(new KRVirtualNetworkInterface());
    object->vpnFd_.store(fd);
    // An Ethernet address selects TAP mode, where packets carry Ethernet frames. Without one the
    // descriptor carries bare IP packets, and the random address only fills the record.
    if (etherAddress) {
        object->etherAddress_ = *etherAddress;
        object->isTap_ = true;
    } else {
        object->etherAddress_ = KREtherAddress::etherAddressWithRandomLocalAddress();
        object->isTap_ = false;
    }
    if (ipv4Address && ipv4Address->ipVersion() == 4 && ipv4Address->prefix() >= 0 && ipv4Gateway &&
        ipv4Gateway->isValid()) {
        object->ipv4Address_ = ipv4Address;
        object->ipv4Gateway_ = ipv4Gateway;
    }
    // IPv6 is never configured on this interface.
    if (!object->ipv4Address_) return nullptr;
    const Sizes sizes = correctedSizes(mtu, mss);
    object->mtu_ = sizes.mtu;
    object->mss_ = sizes.mss;
    object->dnsServers_ = std::move(dnsServers);
    object->terminate_.store(false);
    return object;
}

KRVirtualNetworkInterface::~KRVirtualNetworkInterface()
{
    // The reader holds a reference to the object, so the last one may be dropped on that very
    // thread, which cannot join itself.
    if (taskThread.joinable()) taskThread.detach();
    // Once removed under the core lock the stack holds no pointer to the record.
    if (netifAdded_) underCoreLock([&] {
        netif_set_down(netif_);
        netif_remove(netif_);
        netif_->state = nullptr;
    });
    std::free(netif_);
}

bool KRVirtualNetworkInterface::setNonBlocking(std::int32_t fd)
{
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

void KRVirtualNetworkInterface::start()
{
    // The reader polls first, but with a non-blocking descriptor a wake-up that brings no packet
    // cannot hold it in read(), and a full descriptor cannot hold up the stack in writePacket().
    setNonBlocking(vpnFd_.load());
    if (!startStackOnce()) {
        // No reader runs yet, so close() closes the descriptor at once.
        close();
        return;
    }
    create();
    {
        std::lock_guard lock(serversMutex);
        currentServers = dnsServers_;
    }
    // Set before the thread exists, so that a close() arriving in between leaves the number to the
    // reader instead of closing it under it.
    reading_.store(true);
    // The thread keeps the object alive: the stack holds pointers into it for good.
    taskThread = std::thread([self = shared_from_this()] { self->ipProcessingThread(); });
}

bool KRVirtualNetworkInterface::create()
{
    netif_ = static_cast<::netif*>(std::calloc(1, sizeof(::netif)));
    inputBuffer_ = std::make_unique<std::uint8_t[]>(kKRVirtualPacketSize);
    outputBuffer_ = std::make_unique<std::uint8_t[]>(kKRVirtualPacketSize);
    if (!netif_) return false;
    ::netif* added = nullptr;
    underCoreLock([&] {
        // The record starts without addresses. netif_add stores this in its state and calls
        // netifInit; tcpip_input queues packets for the stack's thread, so the reader needs no
        // core lock to deliver them.
        added = netif_add(netif_, nullptr, nullptr, nullptr, this, &KRVirtualNetworkInterface::netifInit, tcpip_input);
    });
    if (!added) return false;
    netifAdded_ = true;
    if (ipv4Address_ && ipv4Gateway_) {
        ip_addr* address = ipAddressToLwIP(*ipv4Address_);
        ip_addr* mask = ipAddressToLwIP(ipv4Address_->maskIPAddress());
        ip_addr* gateway = ipAddressToLwIP(*ipv4Gateway_);
        if (address && mask && gateway)
            underCoreLock([&] { netif_set_addr(netif_, ip_2_ip4(address), ip_2_ip4(mask), ip_2_ip4(gateway)); });
        // The stack copies the addresses.
        std::free(address);
        std::free(mask);
        std::free(gateway);
    }
    underCoreLock([&] {
        netif_set_default(netif_);
        netif_set_up(netif_);
    });
    return true;
}

// Called by netif_add, under the core lock, to choose the output path. In TAP mode IP packets go
// through ARP or neighbour discovery, which add the Ethernet header before linkoutput; otherwise
// they go straight to writePacket().
std::int8_t KRVirtualNetworkInterface::netifInit(::netif* record)
{
    auto* self = static_cast<KRVirtualNetworkInterface*>(record->state);
    record->name[0] = 'e';
    record->name[1] = 'n';
    if (self->isTap_) {
        record->output = etharp_output;
        record->output_ip6 = ethip6_output;
        record->linkoutput = &KRVirtualNetworkInterface::writePacket;
    } else {
        record->output = [](::netif* n, ::pbuf* p, const ip4_addr_t*) { return writePacket(n, p); };
        record->output_ip6 = [](::netif* n, ::pbuf* p, const ip6_addr_t*) { return writePacket(n, p); };
        record->linkoutput = nullptr;
    }
    record->mtu = static_cast<u16_t>(stackMtu({self->mtu_, self->mss_}));
    const auto hardware = self->etherAddress_.addressAsData();
    std::memcpy(record->hwaddr, hardware.data(), std::min<std::size_t>(hardware.size(), 6));
    record->hwaddr_len = 6;
    record->flags = NETIF_FLAG_LINK_UP;
    // The ARP flag also steers input: with it tcpip_input parses an Ethernet header first, without
    // it the data is taken as an IP packet.
    if (self->isTap_) record->flags |= NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP;
    return ERR_OK;
}

std::int8_t KRVirtualNetworkInterface::writePacket(::netif* record, ::pbuf* packet)
{
    auto* self = static_cast<KRVirtualNetworkInterface*>(record->state);
    if (!self || !self->outputBuffer_ || !packet) return ERR_IF;
    // Held until the write is done, so the number cannot be closed between the load and the write.
    // It also guards outputBuffer_, which every outgoing packet shares.
    std::lock_guard lock(self->fdMutex_);
    const int fd = self->vpnFd_.load();
    if (fd < 0 || self->terminate_.load()) return ERR_IF;
    // A packet may be spread over a chain of buffers, and the descriptor takes one whole packet
    // per write, so it is flattened first.
    const u16_t length = pbuf_copy_partial(packet, self->outputBuffer_.get(),
                                           static_cast<u16_t>(std::min<std::size_t>(packet->tot_len, kKRVirtualPacketSize)), 0);
    const ssize_t written = ::write(fd, self->outputBuffer_.get(), length);
    return written == static_cast<ssize_t>(length) ? ERR_OK : ERR_IF;
}

void KRVirtualNetworkInterface::ipProcessingThread()
{
    if (!terminate_.load()) {
        for (;;) {
            const int fd = vpnFd_.load();
            if (fd < 0) break;
            pollfd waiting{fd, POLLIN, 0};
            // The wait ends after at most 60 seconds, so terminate_ is checked even when no packet
            // arrives.
            const int ready = ::poll(&waiting, 1, 60 * 1000);
            if (ready < 0 && errno != EINTR) break;
            if (ready > 0) {
                const ssize_t count = ::read(fd, inputBuffer_.get(), kKRVirtualPacketSize);
                // Zero means the other end has closed. A negative count is passed over and the
                // loop polls again.
                if (count == 0) break;
                if (count > 0) {
                    ::pbuf* packet = pbuf_alloc(isTap_ ? PBUF_LINK : PBUF_IP, static_cast<u16_t>(count), PBUF_RAM);
                    if (packet) {
                        pbuf_take(packet, inputBuffer_.get(), static_cast<u16_t>(count));
                        // On ERR_OK the stack owns the packet and frees it; on any other result it
                        // is still ours to free.
                        if (netif_->input(packet, netif_) != ERR_OK) pbuf_free(packet);
                    }
                }
            }
            if (terminate_.load()) break;
        }
        // reading_ is still true here, so this marks the end and takes the interface down but
        // leaves the number open for finishReading().
        close();
    }
    finishReading();
}

void KRVirtualNetworkInterface::finishReading()
{
    // Clearing reading_ under the same lock that close() uses to test it means exactly one of the
    // two closes the number. The exchange to -1 makes later writers and closers find nothing.
    std::lock_guard lock(fdMutex_);
    reading_.store(false);
    if (!terminate_.load()) return;
    const int fd = vpnFd_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

void KRVirtualNetworkInterface::close()
{
    {
        std::lock_guard lock(fdMutex_);
        terminate_.store(true);
        const int fd = vpnFd_.load();
        if (fd >= 0) {
            // Wakes a reader waiting on a socket; a running reader closes the number itself when
            // it leaves its wait, so the number is never reused under it.
            ::shutdown(fd, SHUT_RDWR);
            if (!reading_.load()) ::close(vpnFd_.exchange(-1));
        }
    }
    // Taken only after fdMutex_ is released: the stack calls writePacket() with the core lock held
    // and that takes fdMutex_, so nesting them the other way round here could deadlock.
    if (netifAdded_) underCoreLock([&] { netif_set_down(netif_); });
}

// The caller owns the returned record and frees it, as create() does. The address bytes are copied
// unchanged because both sides keep them in network order.
ip_addr* KRVirtualNetworkInterface::ipAddressToLwIP(const std::optional<KRIPAddress>& address)
{
    if (!address || !address->isValid()) return nullptr;
    auto* record = static_cast<ip_addr*>(std::calloc(1, sizeof(ip_addr)));
    if (!record) return nullptr;
    const BSDSockAddr* sockAddr = address->getSockAddr();
    if (address->ipVersion() == 4) {
        std::memcpy(&ip_2_ip4(record)->addr, sockAddr->bytes.data() + kBSDInAddrOffset, 4);
        IP_SET_TYPE(record, IPADDR_TYPE_V4);
    } else {
        std::memcpy(ip_2_ip6(record)->addr, sockAddr->bytes.data() + kBSDIn6AddrOffset, 16);
        IP_SET_TYPE(record, IPADDR_TYPE_V6);
#if LWIP_IPV6_SCOPES
        // The scope id follows the 16 address bytes in the IPv6 socket address, at offset 24. It
        // matters only for scoped addresses such as link-local ones.
        std::uint32_t scope = 0;
        std::memcpy(&scope, sockAddr->bytes.data() + 24, 4);
        if (ip6_addr_has_scope(ip_2_ip6(record), IP6_UNKNOWN)) ip6_addr_set_zone(ip_2_ip6(record), static_cast<u8_t>(scope));
#endif
    }
    return record;
}

} // namespace kr
