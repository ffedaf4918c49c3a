// Ethernet devices of the interface's own: a fake-Ethernet pair (a veth pair whose peer end is
// driven by the landed frame relay) and a virtual Ethernet device (the landed TAP stand-in).
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>
#include <condition_variable>
#include <thread>

#include "CorvantisCore/Core/ClosureLogger.hpp"
#include "CorvantisCore/IP/NetworkInterface.hpp"
#include "CorvantisCore/IP/NetworkInterfaceVirtualEthernet.hpp"
#include "CorvantisCore/IP/NetworkInterface_PrivateAPI.hpp"
#include "CorvantisCore/IP/internal/LinkSocket.hpp"
#include "helper-networking/Buffer/KRLog.hpp"
#include "helper-networking/Interfaces/KRNetworkInterface.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/sysconfig/DynamicStore.hpp"

namespace kr {

namespace {

// A veth end takes any MTU up to the Ethernet maximum; there is no limit to read or raise.
constexpr std::int32_t kVethMaximumMTU = 65535;

// Sets or removes one key per name, such as "State:/Network/Interface/feth20/VPN". Without a store
// it does nothing, so the marks are best effort and no caller learns of a failure.
void markFeth(const std::vector<std::string>& names, bool set)
{
    auto store = platform::DynamicStore::create("TamberlynHelper");
    if (!store) return;
    for (const auto& name : names) {
        const std::string key = "State:/Network/Interface/" + name + "/VPN";
        if (set) store->setValue(key, platform::PropertyList::Dictionary{{"Owner", "Tamberlyn"}});
        else store->removeValue(key);
    }
}

// The exchange hands the number to exactly one caller. Two threads closing the same number could
// otherwise hit a descriptor the kernel had already given out again.
void closeExchanged(std::atomic<int>& descriptor)
{
    const int fd = descriptor.exchange(-1);
    if (fd >= 0) ::close(fd);
}

// The landed devices log through a logger; ours go to the KR log.
std::shared_ptr<corvantis::Logger> krLogger()
{
    // Built once on first use and shared by later callers. The level is dropped, since krLog()
    // takes only the line.
    static const auto logger = std::make_shared<corvantis::ClosureLogger>(
        corvantis::LogLevel::debug, [](corvantis::LogLevel, const std::string& line) { krLog(line); }, [] {});
    return logger;
}

} // namespace

// Shared with the relay, which tears the pair down itself when it ends, possibly after the
// interface has gone.
struct KRFethPair : std::enable_shared_from_this<KRFethPair> {
    // Guards running, tornDown, loopThread and the two names once the relay can run. The
    // descriptors are atomics, so they can be read without it.
    mutable std::mutex mutex;
    // Serves two waits: for running to become false and for tornDown to become true. Both use a
    // predicate, so a wake-up meant for the other does no harm.
    std::condition_variable ended;
    bool running = false;
    bool tornDown = false;
    std::thread::id loopThread;
    std::optional<std::string> visible, peer;
    std::atomic<int> writeFd{-1}, readFd{-1}, stopFd{-1};
    // End 0 goes to the interface as its descriptor; end 1 belongs to the relay.
    std::array<std::atomic<int>, 2> pair{-1, -1};
    std::atomic<bool> closing{false};
    // Deletes the devices in the namespace they were made in, from whichever thread.
    std::unique_ptr<corvantis::internal::LinkSocket> links;

    std::vector<std::string> names() const
    {
        std::lock_guard lock(mutex);
        std::vector<std::string> list;
        if (visible) list.push_back(*visible);
        if (peer) list.push_back(*peer);
        return list;
    }

    bool createSockets();
    void relay();
    void tearDown();
};

// Needs both names set and the object held by a shared_ptr. On failure the descriptors made so far
// stay in the members for tearDown() to close, except end 0, which openFeth() closes.
bool KRFethPair::createSockets()
{
    std::int32_t w = -1, r = -1;
    const bool made = corvantis::NetworkInterface_PrivateAPI::createSocketsForFeth(&w, &r, *visible, *peer);
    // Stored before the result is checked, so that tearDown() also closes a descriptor left by a
    // half-finished attempt.
    writeFd = w;
    readFd = r;
    if (!made) return false;
    KRNetworkInterface::setNonBlocking(r);
    KRNetworkInterface::setNonBlocking(w);
    // Sequenced packets keep frame boundaries as datagrams do, and tell the relay when the
    // owner's end closes.
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return false;
    pair[0] = ends[0];
    pair[1] = ends[1];
    const int size = 65536;
    for (int fd : {ends[0], ends[1], w}) {
        KRNetworkInterface::setNonBlocking(fd);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    const int stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop < 0) return false;
    stopFd = stop;
    {
        std::lock_guard lock(mutex);
        // Set before the relay is queued, not inside it: a tear-down that arrives before the relay
        // has started must wait for it, or it would close the descriptors the relay is about to
        // read.
        running = true;
    }
    // The captured pointer keeps this object alive until relay() has returned, even if the
    // interface drops its own reference.
    platform::DispatchQueue::global(platform::QoS::userInteractive)->async([self = shared_from_this()] { self->relay(); });
    return true;
}

void KRFethPair::relay()
{
    {
        std::lock_guard lock(mutex);
        loopThread = std::this_thread::get_id();
    }
    const std::int32_t w = writeFd, r = readFd;
    const std::int32_t ends[2] = {pair[0], pair[1]};
    corvantis::NetworkInterface_PrivateAPI::processFethSockets(&w, &r, ends, stopFd);
    {
        std::lock_guard lock(mutex);
        // Must be cleared before tearDown() is called below, which waits for running to be false;
        // on this thread it would otherwise wait for itself.
        running = false;
        loopThread = {};
    }
    ended.notify_all();
    tearDown();
}

// Runs once per pair, from the interface or from the relay, whichever is first. It stops the
// relay, closes the descriptors, removes the marks, deletes the devices and only then reports
// tornDown.
void KRFethPair::tearDown()
{
    if (closing.exchange(true)) {
        // Whoever came second returns only once the devices are gone.
        std::unique_lock lock(mutex);
        ended.wait(lock, [&] { return tornDown; });
        return;
    }
    // A close does not wake a thread blocked on the descriptor: wake the relay first.
    if (const int stop = stopFd.load(); stop >= 0) {
        // An eventfd takes an 8-byte number; adding 1 makes it readable, which is the relay's
        // signal to stop.
        const std::uint64_t one = 1;
        [[maybe_unused]] auto ignored = ::write(stop, &one, sizeof one);
    }
    if (const int end = pair[1].load(); end >= 0) ::shutdown(end, SHUT_RDWR);
    {
        std::unique_lock lock(mutex);
        // The relay's own thread must not wait for the relay to end. Other callers do, because the
        // closes below would free numbers the relay still uses.
        if (loopThread != std::this_thread::get_id()) ended.wait(lock, [&] { return !running; });
    }
    closeExchanged(writeFd);
    closeExchanged(readFd);
    // End 0 is the interface's fileDescriptor.
    closeExchanged(pair[1]);
    pair[0] = -1;
    closeExchanged(stopFd);
    // Has to precede the swap, since names() reads the two fields that the swap empties.
    markFeth(names(), false);
    std::optional<std::string> a, b;
    {
        std::lock_guard lock(mutex);
        // The names are taken out under the lock and the links deleted without it, so
        // fethAdapterName() is not held up by the kernel calls and returns no name from here on.
        a.swap(visible);
        b.swap(peer);
    }
    if (links) {
        if (a) links->deleteLink(*a);
        // Deleting one end of a veth pair removes the other too, so this call may find nothing;
        // its result is not used.
        if (b) links->deleteLink(*b);
    }
    {
        std::lock_guard lock(mutex);
        tornDown = true;
    }
    ended.notify_all();
}

std::optional<std::string> KRNetworkInterface::fethAdapterName() const
{
    // feth_ may outlive its devices when the relay ended by itself, so a set pointer does not
    // promise a name. The copy is made under the lock because the relay's thread can clear it.
    if (!feth_) return std::nullopt;
    std::lock_guard lock(feth_->mutex);
    return feth_->visible;
}

std::optional<std::string> KRNetworkInterface::fethPairedAdapterName() const
{
    if (!feth_) return std::nullopt;
    std::lock_guard lock(feth_->mutex);
    return feth_->peer;
}

void KRNetworkInterface::registerFethInDynamicStore()
{
    if (feth_) markFeth(feth_->names(), true);
}

void KRNetworkInterface::removeFethInDynamicStore()
{
    if (feth_) markFeth(feth_->names(), false);
}

std::int32_t KRNetworkInterface::getMaximumFethMTU() { return kVethMaximumMTU; }

bool KRNetworkInterface::setMaximumFethMTU(std::int32_t) { return false; }

std::int64_t KRNetworkInterface::openFeth(std::int64_t index)
{
    closeFeth();
    // A negative index searches units 20 to 254. The peer is looked for 1000 to 1254 above the
    // unit: feth20 gets feth1020, or feth1021 if that is taken.
    const std::int64_t first = index < 0 ? 20 : index;
    const std::int64_t last = index < 0 ? 254 : index;
    std::optional<std::string> visible, peer;
    for (std::int64_t unit = first; unit <= last && !visible; ++unit) {
        const std::string candidate = "feth" + std::to_string(unit);
        // An interface name has 15 characters at most, plus the terminating null.
        if (candidate.size() >= 16 || doesInterfaceExist(candidate)) continue;
        for (std::int64_t k = 1000; k <= 1254; ++k) {
            const std::string other = "feth" + std::to_string(unit + k);
            if (other.size() < 16 && !doesInterfaceExist(other)) {
                visible = candidate;
                peer = other;
                break;
            }
        }
    }
    if (!visible) {
        krLog("No available feth devices could be found");
        return -1;
    }
    krLog("Feth device " + *visible + ", Paired device " + *peer);

    std::int32_t peerMTU = getMaximumFethMTU();
    // 65535 is already above 16370, so the raise is not attempted and the peer gets 65535.
    if (peerMTU < 16370 && setMaximumFethMTU(16370)) peerMTU = 16370;

    auto pair = std::make_shared<KRFethPair>();
    pair->links = std::make_unique<corvantis::internal::LinkSocket>();
    // A veth pair is made in one step, already peered.
    if (!pair->links->ok() || pair->links->createVethPair(*visible, *peer) != 0) {
        krLog("Failed to create " + *visible);
        return -1;
    }
    pair->visible = visible;
    pair->peer = peer;
    // Stored before the sockets exist, because registerFethInDynamicStore() and the closeFeth() of
    // the failure path both work through feth_.
    feth_ = pair;

    const auto address = KREtherAddress::etherAddressWithRandomLocalAddress();
    setEtherAddress(address);
    ifconfig({*visible, std::string("lladdr"), address});
    ifconfig({*peer, std::string("mtu"), std::int64_t{peerMTU}, std::string("up")});
    ifconfig({*visible, std::string("mtu"), std::string("1500"), std::string("up")});
    registerFethInDynamicStore();

    if (!pair->createSockets()) {
        krLog("Failed to create sockets for " + *visible + " " + *peer);
        // End 0 becomes the interface's descriptor only on success, so the tear-down leaves it.
        closeExchanged(pair->pair[0]);
        closeFeth();
        return -1;
    }
    bsdAdapter_ = visible;
    // From here on closeFileDescriptor() is responsible for closing end 0.
    fileDescriptor_ = pair->pair[0];
    return fileDescriptor_;
}

void KRNetworkInterface::closeFeth()
{
    if (!feth_) return;
    // Returns only when the devices are gone, also when the relay started the tear-down itself.
    // The object may live on in the relay's reference after the reset.
    feth_->tearDown();
    feth_.reset();
}

bool KRNetworkInterface::virtualEthernetSupportAvailable()
{
    return corvantis::NetworkInterface_PrivateAPI::virtualEthernetSupportAvailable();
}

bool KRNetworkInterface::isEtherAddressInUse(const KREtherAddress& address)
{
    for (const auto& system : KREtherAddress::systemEtherAddresses())
        if (system.address() == address.address()) return true;
    return false;
}

std::int32_t KRNetworkInterface::virtualEthernetCount()
{
    return corvantis::NetworkInterfaceVirtualEthernet::virtualEthernetCount();
}

std::int64_t KRNetworkInterface::openUserEthernet(std::int64_t index)
{
    if (!virtualEthernetSupportAvailable()) return -1;
    closeUserEthernet();
    if (!getEthernetAddress()) {
        const auto drawn = KREtherAddress::etherAddressWithRandomLocalAddress();
        // Only a drawn address is checked. A collision ends the attempt without a second draw, and
        // the address is not recorded, so a later call draws afresh.
        if (isEtherAddressInUse(drawn)) return -1;
        setEtherAddress(drawn);
    }
    auto owner = corvantis::NetworkInterface::make(corvantis::NetworkInterface::OSILayer::layer2, krLogger());
    owner->etherAddress = corvantis::EtherAddress::fromAddress(getEthernetAddress()->address());
    owner->serviceId = serviceId_;
    auto device = std::make_unique<corvantis::NetworkInterfaceVirtualEthernet>();
    // On failure the new device and owner are dropped here, and the interface keeps its
    // descriptor, name and service id.
    if (!device->openVirtualEthernet(*owner, index)) return -1;
    // The device's descriptor stays with the device; the interface gets its own copy.
    fileDescriptor_ = owner->fileDescriptor.value_or(-1);
    // The interface closes this number itself, so the owner must not go on holding it.
    owner->fileDescriptor.reset();
    owner->status = corvantis::NetworkInterface::Status::closed;
    bsdAdapter_ = owner->bsdAdapter;
    serviceId_ = owner->serviceId;
    // The owner is kept because closeVirtualEthernet() needs the same object that the device was
    // opened with.
    userEthernetOwner_ = owner;
    userEthernet_ = std::move(device);
    return fileDescriptor_;
}

void KRNetworkInterface::closeUserEthernet()
{
    if (!userEthernet_ || !virtualEthernetSupportAvailable()) return;
    userEthernet_->closeVirtualEthernet(*userEthernetOwner_);
    // The device goes before the owner it was made for. fileDescriptor_ is left alone, and close()
    // closes it in its next step.
    userEthernet_.reset();
    userEthernetOwner_.reset();
}

} // namespace kr
