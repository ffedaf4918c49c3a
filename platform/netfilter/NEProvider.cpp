/*
 * Turns the stored filter configuration into running providers and answers for each packet the
 * filter queue hands over. The signed information yields two factories, and applyConfiguration,
 * scheduled on queue_ by start() and by the watcher thread, uses them to make or stop providers. A
 * data provider that applies settings comes back into FilterHost::apply, which opens the queue and
 * installs the rules; queued packets then pass through decidePacket, which parses them, looks up
 * the owner and asks the provider. Providers, queue and observer are shared under mutex_, which is
 * released before provider code is called, because that code can lead back into apply.
 */
#include "platform/netfilter/NEProvider.hpp"

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/SignalSource.hpp"
#include "platform/foundation/Paths.hpp"
#include "platform/netfilter/FilterRules.hpp"
#include "platform/security/SecCode.hpp"
#include "platform/security/SystemLog.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// A function-local static is built on first use, so a provider class can be registered from
// another file's static initializer, whatever order the files are initialized in.
std::mutex& registryMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Callers hold registryMutex() for as long as they use the returned reference.
std::map<std::string, NEProvider::Factory>& registry()
{
    static std::map<std::string, NEProvider::Factory> classes;
    return classes;
}

// Gives an empty factory when the dictionary, the key or the registered class is absent, and
// applyConfiguration then leaves that kind of filter off. Only a name that is present but not
// registered is logged, since a bundle may name just one of the two providers.
NEProvider::Factory namedClass(const PropertyList::Dictionary& info, const char* key)
{
    auto extension = info.find("NetworkExtension");
    if (extension == info.end()) return {};
    const auto* classes = extension->second.find("NEProviderClasses");
    const auto* name = classes ? classes->find(key) : nullptr;
    if (!name || !name->isString()) return {};
    auto factory = NEProvider::providerClass(*name->asString());
    if (!factory) systemLog("No provider class named " + *name->asString());
    return factory;
}

// The information dictionary of this program's own signature; nothing unsigned runs a filter.
std::optional<PropertyList::Dictionary> signedInformation()
{
    // Any failed step gives nothing, and startSystemExtensionMode then creates no host at all.
    SecCodeRef self;
    if (SecCodeCopySelf(kSecCSDefaultFlags, &self) != errSecSuccess) return std::nullopt;
    PropertyList information;
    if (SecCodeCopySigningInformation(self, kSecCSDefaultFlags, &information) != errSecSuccess) return std::nullopt;
    const auto* plist = information.find(kSecCodeInfoPList);
    if (!plist || !plist->isDictionary()) return std::nullopt;
    return *plist->asDictionary();
}

// Only the one rule the netfilter rules express: everything outbound, to be filtered.
bool supported(const NEFilterSettings& settings)
{
    // A default-built NENetworkRule already matches any address and protocol, but its direction is
    // `any`, so it passes here only once the direction is set to outbound.
    if (settings.defaultAction != NEFilterAction::allow || settings.rules.size() != 1) return false;
    const auto& rule = settings.rules.front();
    const auto& network = rule.networkRule;
    return rule.action == NEFilterAction::filterData && !network.remoteNetwork && network.remotePrefix == 0 &&
           !network.localNetwork && network.localPrefix == 0 && network.protocol == NENetworkRuleProtocol::any &&
           network.direction == NETrafficDirection::outbound;
}

// The transport payload of a packet whose flow parsed, for a deferred decision.
Data transportPayload(const std::uint8_t* bytes, std::size_t length, const PacketFlow& flow)
{
    // Reads header fields without checking them again, so it must only get bytes that
    // parsePacketFlow accepted. An empty result means there is nothing to peek at, not an error.
    std::size_t offset = 0;
    if (flow.family == AF_INET) {
        // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes.
        offset = static_cast<std::size_t>(bytes[0] & 0x0f) * 4;
        // The datagram's own total length cuts off trailing bytes that are in the buffer but not
        // in the packet.
        length = std::min<std::size_t>(length, static_cast<std::size_t>(bytes[2] << 8 | bytes[3]));
    } else {
        // The parser walked any extension headers; the transport header ends the packet's
        // headers only without them, which is all a payload peek needs.
        offset = 40;
        if (bytes[6] != IPPROTO_TCP && bytes[6] != IPPROTO_UDP) return {};
    }
    if (offset >= length) return {};
    std::size_t header = 8;
    // UDP's header is a fixed 8 bytes, while TCP states its size in the upper four bits of byte
    // 12: 0x50 gives 5 * 4 = 20.
    if (flow.protocol == IPPROTO_TCP) header = static_cast<std::size_t>(bytes[offset + 12] >> 4) * 4;
    // A 40-byte IPv4 SYN without options has offset 20 and header 20, so 40 >= 40 and the payload
    // is empty. This is the usual case for the first packet of a TCP connection.
    if (offset + header >= length) return {};
    return Data(bytes + offset + header, bytes + length);
}

} // namespace

// Must run before FilterHost::create, which copies the factories it finds; a later registration
// does not reach an existing host. Registering a name again replaces its factory.
void NEProvider::registerProviderClass(const std::string& name, Factory factory)
{
    std::lock_guard lock(registryMutex());
    registry()[name] = std::move(factory);
}

// Returns a copy made under the lock, so the caller can run the factory without holding the
// registry. An unknown name gives an empty factory, which callers must test for.
NEProvider::Factory NEProvider::providerClass(const std::string& name)
{
    std::lock_guard lock(registryMutex());
    auto it = registry().find(name);
    return it == registry().end() ? Factory() : it->second;
}

void NEProvider::startSystemExtensionMode()
{
    // Statics keep the host and the signal sources alive after this function returns, and let the
    // handler below reach the host without a capture. A later call finds the host set and does
    // nothing.
    static std::shared_ptr<FilterHost> host;
    static std::shared_ptr<SignalSource> terminate, interrupt;
    if (host) return;
    auto info = signedInformation();
    if (!info) {
        systemLog("The extension's signed bundle information cannot be read; no filter runs");
        return;
    }
    host = FilterHost::create(*info);
    // stop() has to finish first, because _Exit ends the process without running destructors or
    // exit handlers that could still remove the rules.
    auto end = [] {
        host->stop();
        std::_Exit(0);
    };
    // Both handlers exist before start(), so rules installed during the start already have a
    // handler that removes them on a signal.
    terminate = SignalSource::create(SIGTERM, DispatchQueue::global(), end);
    interrupt = SignalSource::create(SIGINT, DispatchQueue::global(), end);
    host->start();
}

FilterHost::FilterHost(Factory dataFactory, Factory packetFactory, std::uint16_t queueNumber)
    : dataFactory_(std::move(dataFactory)), packetFactory_(std::move(packetFactory)), queueNumber_(queueNumber),
      queue_(DispatchQueue::create("com.corvantis.TamberlynNetworkExtension.host"))
{
}

std::shared_ptr<FilterHost> FilterHost::create(const PropertyList::Dictionary& info, std::uint16_t queueNumber)
{
    // The constructor is private, out of reach of make_shared. The host must be owned by a
    // shared_ptr from the beginning, since start() and startDataFilter() call shared_from_this().
    return std::shared_ptr<FilterHost>(
        new FilterHost(namedClass(info, NEFilterDataProviderKey), namedClass(info, NEFilterPacketProviderKey),
                       queueNumber));
}

FilterHost::~FilterHost()
{
    if (watcher_.joinable()) {
        const char byte = 0;
        (void)!::write(wake_[1], &byte, 1);
        watcher_.join();
    }
    for (int fd : {inotify_, wake_[0], wake_[1]})
        if (fd >= 0) ::close(fd);
}

void FilterHost::start()
{
    FilterRules::remove();
    const auto folder = Paths::systemDirectory();
    std::error_code ignored;
    // The folder has to exist before it can be watched. An error here is ignored because a folder
    // that is still missing makes inotify_add_watch fail below, which is logged.
    std::filesystem::create_directories(folder, ignored);
    inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // The folder is watched rather than the file, so a configuration that does not exist yet, or
    // is replaced by a rename, is noticed too. If any step fails, the stored configuration is
    // still applied once below, but later changes are not followed.
    if (inotify_ < 0 || ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0 ||
        ::inotify_add_watch(inotify_, folder.c_str(),
                            IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE | IN_ATTRIB) < 0)
        systemLog(std::string("The filter configuration cannot be watched: ") + std::strerror(errno));
    else
        watcher_ = std::thread([self = shared_from_this()] { self->watch(); });
    std::weak_ptr<FilterHost> weak = shared_from_this();
    // The first load comes after the watch is in place, so a change made while it is being read
    // triggers another load instead of being missed.
    queue_->sync([weak] {
        if (auto self = weak.lock()) self->applyConfiguration(FilterConfiguration::load());
    });
}

void FilterHost::watch()
{
    pthread_setname_np(pthread_self(), "filter config");
    const std::string name = FilterConfiguration::path().filename().string();
    // The alignment lets the buffer be read as inotify_event records, several of which may arrive
    // in one read.
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Anything on the wake pipe ends the thread; the byte itself is never read.
        if (fds[1].revents) return;
        const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
        // The descriptor is non-blocking, so a read that finds nothing returns here and the loop
        // goes back to waiting in poll.
        if (n <= 0) continue;
        bool changed = false;
        for (ssize_t offset = 0; offset < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            if (event->len > 0 && name == event->name) changed = true;
            // Records vary in size, as len counts the name with its padding: a 16-byte header with
            // a len of 16 puts the next record 32 bytes on. However many records match, one read
            // schedules one reload.
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        if (!changed) continue;
        std::weak_ptr<FilterHost> weak = weak_from_this();
        queue_->async([weak] {
            if (auto self = weak.lock()) self->applyConfiguration(FilterConfiguration::load());
        });
    }
}

void FilterHost::stop()
{
    queue_->sync([this] {
        stopDataFilter();
        stopPacketFilter();
    });
    FilterRules::remove();
}

// Compares what is wanted with what runs and acts only on the difference, so applying the same
// configuration twice starts nothing twice. With enabled and filterSockets set but filterPackets
// clear, the data filter starts and a running packet filter stops. A data provider that failed to
// start counts as not running and is tried again at the next change.
void FilterHost::applyConfiguration(const FilterConfiguration& configuration)
{
    const bool data = configuration.enabled && configuration.filterSockets && dataFactory_;
    const bool packets = configuration.enabled && configuration.filterPackets && packetFactory_;
    if (data && !dataFilterRunning()) startDataFilter();
    if (!data && dataFilterRunning()) stopDataFilter();
    if (packets && !packetFilterRunning()) startPacketFilter();
    if (!packets && packetFilterRunning()) stopPacketFilter();
}

// The stored provider pointer is the running state; it is set before startFilter is called, so
// this is already true while the provider is starting.
bool FilterHost::dataFilterRunning() const
{
    std::lock_guard lock(mutex_);
    return dataProvider_ != nullptr;
}

bool FilterHost::packetFilterRunning() const
{
    std::lock_guard lock(mutex_);
    return packetProvider_ != nullptr;
}

void FilterHost::startDataFilter()
{
    auto provider = std::dynamic_pointer_cast<NEFilterDataProvider>(dataFactory_());
    if (!provider) {
        systemLog("The filter-data provider class makes no data provider");
        return;
    }
    // Host and provider now hold each other; stopDataFilter breaks the cycle by clearing the sink.
    provider->setSettingsSink(shared_from_this());
    {
        // Published before startFilter, because the provider may apply its settings in there and
        // packets can then arrive at once; decidePacket refuses them while no provider is set.
        std::lock_guard lock(mutex_);
        dataProvider_ = provider;
    }
    std::optional<NEFilterError> failure;
    // The handler writes to a local variable by reference, so a provider must call it before
    // startFilter returns. mutex_ is free at this point because apply() takes it.
    provider->startFilter([&](std::optional<NEFilterError> error) { failure = std::move(error); });
    if (failure) {
        systemLog("The filter-data provider did not start: " + failure->localizedDescription);
        stopDataFilter();
    }
}

// Also serves as the cleanup after a failed start and may run with nothing started, hence the null
// checks. Provider and queue are moved out under the lock and shut down outside it, since a packet
// being decided may need mutex_ to finish.
void FilterHost::stopDataFilter()
{
    std::shared_ptr<NEFilterDataProvider> provider;
    std::unique_ptr<FilterQueue> queue;
    {
        std::lock_guard lock(mutex_);
        provider = std::move(dataProvider_);
        queue = std::move(filterQueue_);
    }
    // The rules go first, so that no new connection waits on a queue no one reads any more.
    FilterRules::remove();
    if (queue) queue->close();
    if (provider) {
        provider->stopFilter(NEProviderStopReason::configurationDisabled, [] {});
        provider->setSettingsSink(nullptr);
    }
}

void FilterHost::startPacketFilter()
{
    auto provider = std::dynamic_pointer_cast<NEFilterPacketProvider>(packetFactory_());
    if (!provider) {
        systemLog("The filter-packet provider class makes no packet provider");
        return;
    }
    provider->startFilter([](std::optional<NEFilterError>) {});
    // The observer's callback holds the provider weakly, so it does not keep a stopped provider
    // alive; lock() then holds it for the length of one packet.
    std::weak_ptr<NEFilterPacketProvider> weak = provider;
    std::string error;
    auto observer = PacketObserver::open(
        [weak](const NWInterface& interface, NETrafficDirection direction, const std::uint8_t* bytes,
               std::size_t length) {
            auto provider = weak.lock();
            if (!provider) return;
            // Every packet has already gone its way; the verdict has nothing to hold.
            if (auto handler = provider->packetHandler()) (void)handler(NEFilterPacketContext{}, interface, direction, bytes, length);
        },
        &error);
    if (!observer) systemLog("The packet filter cannot observe packets: " + error);
    std::lock_guard lock(mutex_);
    packetProvider_ = provider;
    observer_ = std::move(observer);
}

void FilterHost::stopPacketFilter()
{
    std::shared_ptr<NEFilterPacketProvider> provider;
    std::unique_ptr<PacketObserver> observer;
    {
        std::lock_guard lock(mutex_);
        provider = std::move(packetProvider_);
        observer = std::move(observer_);
    }
    // The source of packets is closed before the provider is told to stop.
    if (observer) observer->close();
    if (provider) provider->stopFilter(NEProviderStopReason::configurationDisabled, [] {});
}

std::optional<NEFilterError> FilterHost::apply(const NEFilterSettings& settings)
{
    if (!supported(settings))
        return NEFilterError{2, "Only one outbound filter-data rule with the default action allow is supported"};
    // The host owns the queue, so a strong reference in the queue's callback would keep both alive
    // for good. Once the host is gone, the callback answers false.
    std::weak_ptr<FilterHost> weak = weak_from_this();
    std::string reason;
    // The reader is there before the rules are, so that no flow waits on an unread queue.
    auto queue = FilterQueue::open(
        queueNumber_,
        [weak](const std::uint8_t* bytes, std::size_t length) {
            auto self = weak.lock();
            return self && self->decidePacket(bytes, length);
        },
        &reason);
    if (!queue) return NEFilterError{3, "The filter queue cannot be read: " + reason};
    if (auto failure = FilterRules::install(queueNumber_)) {
        // The reader is closed and the rules are removed again, so a failed install leaves no
        // rules pointing at a queue that nobody reads.
        queue->close();
        FilterRules::remove();
        return NEFilterError{4, "The filter rules cannot be installed: " + *failure};
    }
    // Declared outside the locked block so that the replaced queue is destroyed after mutex_ is
    // released; its callback takes the same mutex in decidePacket.
    std::unique_ptr<FilterQueue> previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::move(filterQueue_);
        filterQueue_ = std::move(queue);
    }
    return std::nullopt;
}

std::shared_ptr<NEFilterSocketFlow> FilterHost::makeFlow(const PacketFlow& packet, std::optional<AuditToken> owner)
{
    auto flow = std::make_shared<NEFilterSocketFlow>();
    flow->direction = NETrafficDirection::outbound;
    flow->socketFamily = packet.family;
    flow->socketProtocol = packet.protocol;
    flow->socketType = packet.protocol == IPPROTO_TCP ? SOCK_STREAM : SOCK_DGRAM;
    flow->localEndpoint = NWHostEndpoint::endpointWithHostname(packet.localAddressText(), std::to_string(packet.localPort));
    flow->remoteEndpoint =
        NWHostEndpoint::endpointWithHostname(packet.remoteAddressText(), std::to_string(packet.remotePort));
    // The pidfd passes to the flow, whose destructor closes it, so the caller must not close it as
    // well. Without an owner the flow carries no token and ownerPidfd stays -1.
    if (owner) {
        flow->sourceAppAuditToken = owner->data();
        flow->ownerPidfd = owner->pidfd;
    }
    return flow;
}

bool FilterHost::decideFlow(NEFilterDataProvider& provider, const std::shared_ptr<NEFilterFlow>& flow,
                            const Data& payload)
{
    const auto verdict = provider.handleNewFlow(flow);
    switch (verdict.kind) {
    case NEFilterNewFlowVerdict::Kind::allow: return true;
    case NEFilterNewFlowVerdict::Kind::drop: return false;
    case NEFilterNewFlowVerdict::Kind::filterData: break;
    }
    // Only outbound data is ever shown to the provider; a filterData verdict that does not ask for
    // it lets the packet out.
    if (!verdict.filterOutbound) return true;
    // The smaller size keeps the range inside the payload: 300 bytes with a peek of 512 gives 300.
    // An empty payload still goes to the provider, as an empty peek at offset 0.
    const Data peek(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(
                                                           std::min(payload.size(), verdict.peekOutboundBytes)));
    return provider.handleOutboundDataFromFlow(flow, 0, peek).kind == NEFilterDataVerdict::Kind::allow;
}

bool FilterHost::decidePacket(const std::uint8_t* bytes, std::size_t length)
{
    // The copied pointer keeps the provider alive through the decision even if stopDataFilter runs
    // meanwhile, and the lock is not held while the provider decides.
    std::shared_ptr<NEFilterDataProvider> provider;
    {
        std::lock_guard lock(mutex_);
        provider = dataProvider_;
    }
    if (!provider) return false;
    auto packet = parsePacketFlow(bytes, length);
    if (!packet) return false;
    // A flow whose owner cannot be found is not refused here; it goes to the provider without a
    // token.
    auto flow = makeFlow(*packet, owners_.auditToken(*packet));
    return decideFlow(*provider, flow, transportPayload(bytes, length, *packet));
}

} // namespace platform
