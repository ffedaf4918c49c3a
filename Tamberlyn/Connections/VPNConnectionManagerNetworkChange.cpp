// What the manager does after the system's network changed.
#include "Tamberlyn/Connections/NetworkChangeManager.hpp"

#include "CorvantisCore/IP/NetworkInterface.hpp"
#include "Tamberlyn/Connections/DNSSupport.hpp"
#include "Tamberlyn/Connections/VPNGUIConnection.hpp"
#include "platform/dispatch/DispatchQueue.hpp"

#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>

namespace tamberlyn {

namespace {

using State = VPNGUIConnection::State;

// Guards sharedManager, because one weak_ptr object must not be read and assigned from two threads
// at once.
std::mutex sharedMutex;
// Weak, so this global never keeps the manager alive; shared() gives null before setShared and
// once the last owner has let go.
std::weak_ptr<NetworkChangeManager> sharedManager;

// The interface name of a connection with a named interface.
std::optional<std::string> bsdName(const VPNGUIConnection& connection)
{
    auto interface = connection.networkInterface;
    return interface ? interface->bsdAdapter : std::nullopt;
}

} // namespace

std::shared_ptr<NetworkChangeManager> NetworkChangeManager::shared()
{
    std::lock_guard lock(sharedMutex);
    return sharedManager.lock();
}

void NetworkChangeManager::setShared(std::weak_ptr<NetworkChangeManager> manager)
{
    std::lock_guard lock(sharedMutex);
    sharedManager = std::move(manager);
}

void NetworkChangeManager::networkChanged()
{
    // The handler pauses for two seconds, so it runs on its own queue and the caller returns at
    // once.
    networkChangeQueue.async([this] { handleNetworkChange(); });
}

// Works in a fixed order: drop connections whose interface died, repair DNS, test reachability
// twice with a pause between, then start the connections that were waiting for a network.
void NetworkChangeManager::handleNetworkChange()
{
    if (isProcessingSleep() || isAppTerminating()) return;

    for (const auto& connection : connectionListSnapshot()) {
        if (connection->stateWithReason().state != State::connected) continue;
        auto name = bsdName(*connection);
        // Without an interface name there is nothing to test, so such a connection is left alone
        // here and judged by reachability further down.
        if (!name || corvantis::NetworkInterface::mediaIsActive(*name)) continue;
        connection->addLogEntry(VPNGUIConnection::LogLevel::info,
                                "The VPN network interface " + *name + " has become inactive.");
        // Passing false marks this as not manual, so scheduleReconnect may bring the connection
        // back.
        connection->disconnect(false, "Inactive Interface");
    }

    DNSSupport& dns = DNSSupport::shared();
    dns.networkChanged();

    // Taken after the disconnects above and used for the rest of the pass; a connection added
    // during the pause is not looked at this time.
    const auto connections = connectionListSnapshot();
    for (const auto& connection : connections) {
        if (connection->stateWithReason().state != State::connected) continue;
        if (auto name = bsdName(*connection)) dns.queue->sync([&] { dns.restoreDNSIfChanged(*name); });
    }

    std::cout << "Checking Reachability Of Connected Connections" << std::endl;
    std::vector<std::shared_ptr<VPNGUIConnection>> unreachable;
    // Attempts still under way are tested too, not only connected ones. What is reachable now is
    // not tested again after the pause.
    for (const auto& connection : connections)
        if (connection->stateWithReason().state != State::disconnected && !connection->isReachable())
            unreachable.push_back(connection);

    // Let the network settle before judging a server lost.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Sleep or quit may have begun during the pause, and both take the connections down
    // themselves.
    if (isProcessingSleep() || isAppTerminating()) return;

    std::vector<std::shared_ptr<VPNGUIConnection>> lost;
    for (const auto& connection : unreachable) {
        // It may have gone down by itself during the pause.
        if (connection->stateWithReason().state == State::disconnected) continue;
        if (connection->isReachable()) {
            connection->addLogEntry(VPNGUIConnection::LogLevel::info, "Connection reachability restored");
            continue;
        }
        lost.push_back(connection);
    }
    for (const auto& connection : lost) {
        connection->addLogEntry(VPNGUIConnection::LogLevel::info, "Disconnecting connection as it is no longer reachable");
        connection->disconnect(false, "Network Change");
    }

    // scheduleReconnect sets reconnectOnChange when a connection went down for lack of
    // reachability; this is where that wait ends.
    std::vector<std::shared_ptr<VPNGUIConnection>> waiting;
    for (const auto& connection : connections)
        if (connection->stateWithReason().state == State::disconnected && connection->reconnectOnChange &&
            connection->isReachable())
            waiting.push_back(connection);
    for (const auto& connection : waiting) {
        connection->addLogEntry(VPNGUIConnection::LogLevel::info, "Reconnecting connection as it is now reachable");
        // Cleared before the start so that the next network change does not start it a second
        // time.
        connection->reconnectOnChange = false;
        // The snapshot keeps a deleted connection alive, so the live list has to be asked whether
        // it still belongs to the manager.
        if (!connectionListContains(connection)) continue;
        // startProcessingThread uses onConnectQueue, which runs the work directly when already on
        // this queue, so the nesting does not block. Without credentials, any prefilled ones stay.
        connection->connectQueue->sync([&] { connection->startProcessingThread(std::nullopt, std::nullopt); });
    }
}

} // namespace tamberlyn
