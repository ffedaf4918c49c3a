/*
 * Keeps the connection list and its uid map in step, answers lookups over them, starts the
 * manager, and passes connection events on to optional view hooks. The plain lookups take no queue
 * and rely on the caller already being on connectionsQueue. The functions that enter that queue
 * themselves must be called from outside it, because a nested sync on a serial queue never
 * returns. Menu, list and status window updates are posted to the main queue, while log and
 * traffic reports run straight on the calling thread.
 */
#include "Tamberlyn/Connections/VPNConnectionManager.hpp"

#include "Tamberlyn/Connections/DNSSupport.hpp"

#include "CorvantisCore/Configuration/VPNConfiguration.hpp"
#include "CorvantisCore/Core/LimitedDispatchQueue.hpp"
#include "Tamberlyn/Shell/ApplicationContext.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/launch/SystemSleepMonitor.hpp"

#include <algorithm>
#include <chrono>

namespace tamberlyn {

using State = VPNGUIConnection::State;

// False as well when there is no application context yet.
bool applicationDemoMode()
{
    auto context = ApplicationContext::current();
    return context && context->demoMode;
}

// Fills in only the system hooks. The rest stay empty, which is why callers test a view hook
// before calling it.
VPNConnectionManager::Makers VPNConnectionManager::Makers::standard()
{
    Makers makers;
    makers.sleepObserver = [](std::function<void()> willSleep, std::function<void()> didWake) -> std::shared_ptr<void> {
        return platform::SystemSleepMonitor::create(std::move(willSleep), std::move(didWake));
    };
    makers.dnsConnectionConnected = [](const std::shared_ptr<VPNGUIConnection>& connection) {
        DNSSupport::shared().connectionConnected(connection);
    };
    makers.dnsConnectionDisconnected = [](const std::shared_ptr<VPNGUIConnection>& connection) {
        DNSSupport::shared().connectionDisconnected(connection);
    };
    makers.startNetworkEvents = [](std::shared_ptr<NetworkEventsDelegate> delegate) {
        // The delegate is set before the events start, so that the first event already has a
        // receiver.
        NetworkEvents::delegate = std::move(delegate);
        NetworkEvents::start();
    };
    return makers;
}

// Shared ownership is required: start() and the refresh functions call shared_from_this(), which
// throws on an object no shared_ptr owns.
std::shared_ptr<VPNConnectionManager> VPNConnectionManager::create(Makers makers)
{
    return std::make_shared<VPNConnectionManager>(std::move(makers));
}

// Nothing is registered here, because shared_from_this() does not work until construction is over;
// start() does that part. The callback queue is concurrent, so callbacks of different connections
// may overlap, whereas the other two queues run one block at a time.
VPNConnectionManager::VPNConnectionManager(Makers makers)
    : networkResetQueue(platform::DispatchQueue::create("com.corvantis.Tamberlyn.networkResetQueue")),
      connectionsQueue(platform::DispatchQueue::create("com.corvantis.Tamberlyn.connectionsQueue")),
      makers_(std::move(makers)),
      callbackQueue_(platform::DispatchQueue::create("com.corvantis.Tamberlyn.connectionCallbackQueue",
                                                     platform::DispatchQueue::Attributes::concurrent))
{
}

// The observers go with sleepObservers_.
VPNConnectionManager::~VPNConnectionManager() = default;

// The manager owns its connections through the list and map, so a strong reference back from them
// would keep both sides alive for good.
std::weak_ptr<VPNGUIConnectionDelegate> VPNConnectionManager::weakDelegate()
{
    return std::weak_ptr<VPNGUIConnectionDelegate>(shared_from_this());
}

// Waits on connectQueue, and start() calls it while holding connectionsQueue. Code running on
// connectQueue must therefore not wait for connectionsQueue, or the two would block each other.
void VPNConnectionManager::startConnection(const std::shared_ptr<VPNGUIConnection>& connection)
{
    connection->connectQueue->sync([&] { connection->startProcessingThread(std::nullopt, std::nullopt); });
}

void VPNConnectionManager::start()
{
    if (makers_.sleepObserver) {
        // The manager keeps the observers, so a strong capture in their callbacks would form a
        // cycle. A callback that arrives after the manager is gone does nothing.
        std::weak_ptr<VPNConnectionManager> weak = shared_from_this();
        sleepObservers_ = makers_.sleepObserver(
            [weak] {
                if (auto self = weak.lock()) self->willSleepWithSender();
            },
            [weak] {
                if (auto self = weak.lock()) self->didWakeFromSleepWithSender();
            });
    }
    // Published before the network events start, so that a handler run by the first event can
    // already find the manager through shared().
    NetworkChangeManager::setShared(shared_from_this());
    if (makers_.startNetworkEvents) makers_.startNetworkEvents(shared_from_this());
    connectionsQueue->sync([&] {
        for (const auto& connection : connectionList) {
            auto configuration = connection->vpnConfiguration();
            // Only the exact text "true" starts a connection; a missing parameter or other
            // spelling leaves it alone.
            if (configuration && configuration->getFirstParameterOfMetaCommand("startonopen") == "true")
                startConnection(connection);
        }
    });
    if (applicationDemoMode()) {
        connectionsQueue->sync([&] {
            if (auto demo = connection("1")) demo->startDemo();
        });
    }
}

// --- lookups -----------------------------------------------------------------------------------

std::shared_ptr<VPNGUIConnection> VPNConnectionManager::connection(const std::string& uid) const
{
    // Uses find() because operator[] would insert a null connection for an unknown uid.
    auto it = idToConnection.find(uid);
    return it == idToConnection.end() ? nullptr : it->second;
}

// If several connections share the name, the first in list order is returned.
std::shared_ptr<VPNGUIConnection> VPNConnectionManager::connectionNamed(const std::string& name) const
{
    for (const auto& connection : connectionList)
        if (connection->name() == name) return connection;
    return nullptr;
}

std::shared_ptr<VPNGUIConnection> VPNConnectionManager::connectionWithInterfaceName(const std::string& interfaceName) const
{
    for (const auto& connection : connectionList) {
        if (connection->stateWithReason().state != State::connected) continue;
        // networkInterface is read on the connection's trafficQueue while connectionsQueue is
        // held, so traffic work must not wait for connectionsQueue. The state test comes first and
        // spares that wait for connections that are not connected.
        auto interface = connection->trafficQueue->syncResult([&] { return connection->networkInterface; });
        if (interface && interface->interfaceName() == interfaceName) return connection;
    }
    return nullptr;
}

// Compares objects, not uids: a connection that was replaced by a new object with the same uid no
// longer counts as contained.
bool VPNConnectionManager::connectionListContains(const std::shared_ptr<VPNGUIConnection>& connection)
{
    return connectionsQueue->syncResult([&] {
        return std::find(connectionList.begin(), connectionList.end(), connection) != connectionList.end();
    });
}

std::shared_ptr<VPNGUIConnection> VPNConnectionManager::connectedConnection(const std::string& interfaceName)
{
    return connectionsQueue->syncResult([&] { return connectionWithInterfaceName(interfaceName); });
}

// The uid must not be in use yet. The map would overwrite its entry while the list kept both
// objects.
void VPNConnectionManager::insertConnection(const std::shared_ptr<VPNGUIConnection>& connection)
{
    connectionList.push_back(connection);
    idToConnection[connection->uid] = connection;
}

// Any state but disconnected counts, so a connection still connecting is preferred over the
// remembered one. The remembered uid may belong to a removed connection, hence the checked lookup.
std::shared_ptr<VPNGUIConnection> VPNConnectionManager::currentConnection() const
{
    for (const auto& connection : connectionList)
        if (connection->stateWithReason().state != VPNGUIConnection::State::disconnected) return connection;
    if (!lastActiveConnectionUid) return nullptr;
    const auto it = idToConnection.find(*lastActiveConnectionUid);
    return it != idToConnection.end() ? it->second : nullptr;
}

void VPNConnectionManager::removeConnection(const std::string& uid)
{
    if (auto it = idToConnection.find(uid); it != idToConnection.end()) {
        // The raw pointer stays valid during the list cleanup because the map entry still owns the
        // connection; that entry must be erased last. An unknown uid changes nothing.
        const auto* target = it->second.get();
        std::erase_if(connectionList, [&](const auto& connection) { return connection.get() == target; });
    }
    idToConnection.erase(uid);
}

// Adds to the caller's count without resetting it, so the caller sets the starting value.
void VPNConnectionManager::countNotDisconnected(std::int64_t& count) const
{
    for (const auto& connection : connectionList)
        if (connection->stateWithReason().state != State::disconnected) ++count;
}

// The copy shares ownership, so its connections stay alive even if they are removed from the list
// while the caller walks through it.
std::vector<std::shared_ptr<VPNGUIConnection>> VPNConnectionManager::snapshot() const
{
    return connectionsQueue->syncResult([&] { return connectionList; });
}

// The first connected full-DNS connection is taken even without DNS servers; a later one replaces
// it only if it is strictly younger and has servers. With ages 100, 40 without servers and 60 with
// servers, in list order, the choice moves from 100 to 60. A missing connectedTime counts as 0,
// which gives a very large age.
std::shared_ptr<VPNGUIConnection> VPNConnectionManager::latestFullDNSConnection()
{
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         ApplicationContext::currentDate().time_since_epoch())
                         .count();
    std::shared_ptr<VPNGUIConnection> choice;
    std::int64_t choiceAge = 0;
    for (const auto& connection : snapshot()) {
        if (connection->stateWithReason().state != State::connected) continue;
        if (connection->dnsMode != VPNGUIConnection::DNSMode::full) continue;
        const std::int64_t age = now - connection->connectedTime.value_or(0);
        if (!choice) {
            choice = connection;
            choiceAge = age;
        } else if (age < choiceAge && connection->dnsServers && !connection->dnsServers->empty()) {
            choice = connection;
            choiceAge = age;
        }
    }
    return choice;
}

// --- views -------------------------------------------------------------------------------------

void VPNConnectionManager::refreshViews(bool menu, bool preferences, bool detailsItem)
{
    if (menu) {
        std::int64_t connected = 0, connecting = 0;
        // Both counts come from one pass over the list, and authenticating counts as connecting.
        // Because of this sync, a menu refresh must not be requested from inside connectionsQueue.
        connectionsQueue->sync([&] {
            for (const auto& connection : connectionList) {
                const State state = connection->stateWithReason().state;
                if (state == State::connected) ++connected;
                if (state == State::connecting || state == State::authenticating) ++connecting;
            }
        });
        if (makers_.updateMenuIcon)
            platform::DispatchQueue::main()->async(
                [update = makers_.updateMenuIcon, connected, connecting] { update(connected, connecting); });
    }
    if (preferences && makers_.updateConnectionsList)
        platform::DispatchQueue::main()->async(makers_.updateConnectionsList);
    if (detailsItem && makers_.setDetailsItemEnabled) {
        std::weak_ptr<VPNConnectionManager> weak = shared_from_this();
        // The list is checked when the block runs, so the item reflects the library at that moment
        // rather than at the time of the request.
        platform::DispatchQueue::main()->async([weak, set = makers_.setDetailsItemEnabled] {
            if (auto self = weak.lock()) set(!self->snapshot().empty());
        });
    }
}

void VPNConnectionManager::refreshMenuItems(const std::shared_ptr<VPNGUIConnection>& connection)
{
    std::weak_ptr<VPNConnectionManager> weak = shared_from_this();
    // The tree is reached only on the main queue here. The block keeps the connection alive until
    // it has run, but not the manager. A connection without a node still gets its title updated.
    platform::DispatchQueue::main()->async([weak, connection] {
        auto self = weak.lock();
        if (!self) return;
        if (self->menuStructure)
            if (auto node = self->menuStructure->searchForSubObjectByName(connection->uid, true))
                node->updateConnectionRow();
        if (self->makers_.setDetailsMenuItemTitle) self->makers_.setDetailsMenuItemTitle(connection, connection->name());
        if (self->menuStructure) self->menuStructure->showActiveConnection(connection);
    });
}

// Indexes count from 0 in list order at the time of the copy. The entries hold weak references, so
// a user must lock one and expect null after a removal.
std::vector<AppleScriptConnection> VPNConnectionManager::appleScriptConnections() const
{
    std::vector<AppleScriptConnection> out;
    connectionsQueue->sync([&] {
        std::int64_t index = 0;
        for (const auto& connection : connectionList) out.push_back({connection, index++});
    });
    return out;
}

// --- connection delegate -----------------------------------------------------------------------


std::shared_ptr<platform::DispatchQueue> VPNConnectionManager::connectionCallbackQueue() const
{
    return callbackQueue_;
}

// Runs on the caller's thread, so a slow hook holds up the connection that reported the change.
void VPNConnectionManager::logChanged(const std::shared_ptr<VPNGUIConnection>& connection)
{
    if (makers_.updateLog) makers_.updateLog(connection);
}

void VPNConnectionManager::trafficRead(std::uint64_t in, std::uint64_t out,
                                       const std::shared_ptr<VPNGUIConnection>& connection)
{
    if (makers_.updateTraffic) makers_.updateTraffic(in, out, connection);
}

void VPNConnectionManager::managementStateReported(const std::string& state,
                                                   const std::shared_ptr<VPNGUIConnection>& connection)
{
    if (!makers_.statusWindowUpdate) return;
    // The hook, connection and state are copied into the block, so it needs nothing from the
    // manager when it runs later.
    platform::DispatchQueue::main()->async(
        [update = makers_.statusWindowUpdate, connection, state] { update(connection, state); });
}

bool VPNConnectionManager::appendToGlobalLog() const
{
    return appendToGlobalLog_;
}

// The flag is atomic, so it can be switched while connections read it, without going through a
// queue.
void VPNConnectionManager::setAppendToGlobalLog(bool append)
{
    appendToGlobalLog_ = append;
}

} // namespace tamberlyn
