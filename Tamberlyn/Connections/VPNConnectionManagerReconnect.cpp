// Toggling, connect and disconnect all, and automatic reconnection with its throttle.
#include "Tamberlyn/Connections/VPNConnectionManager.hpp"

#include "CorvantisCore/Configuration/VPNConfiguration.hpp"
#include "CorvantisCore/Core/SecureRandom.hpp"
#include "platform/dispatch/DispatchQueue.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace tamberlyn {

using State = VPNGUIConnection::State;

// An attempt in progress counts as on, so toggling while connecting or authenticating cancels it.
// A connection already going down is left to finish.
void VPNConnectionManager::toggleConnection(const std::shared_ptr<VPNGUIConnection>& connection)
{
    switch (connection->stateWithReason().state) {
    case State::disconnected:
        startConnection(connection);
        break;
    case State::connected:
    case State::connecting:
    case State::authenticating:
        // The manual flag keeps scheduleReconnect from undoing the user's choice.
        connection->disconnect(true, "Manual");
        break;
    case State::disconnecting:
        break;
    }
}

void VPNConnectionManager::connectAll()
{
    for (const auto& connection : connectionList)
        if (connection->stateWithReason().state == State::disconnected) startConnection(connection);
}

// Walks the live list, not a copy; applicationShouldTerminate therefore calls it from inside
// connectionsQueue.
void VPNConnectionManager::disconnectAll(const std::string& reason)
{
    for (const auto& connection : connectionList)
        if (connection->stateWithReason().state != State::disconnected) connection->disconnect(true, reason);
}

// The connection's own setting decides first, and a folder above it can only turn reconnecting
// back on. For example, with "false" on the connection and sharedReconnect "true" two folders up,
// the result is true.
bool VPNConnectionManager::shouldAutoReconnect(const std::shared_ptr<VPNGUIConnection>& connection) const
{
    auto configuration = connection->vpnConfiguration();
    const auto setting = configuration ? configuration->getFirstParameterOfMetaCommand("autoreconnect") : std::nullopt;
    // Only the exact text "false" switches it off; a missing configuration, a missing setting or
    // "False" all count as yes.
    if (setting != "false") return true;
    if (!menuStructure) return false;
    // The connection's own node: a folder titled like its uid is not it.
    auto node = menuStructure->searchForSubObjectByName(connection->uid, true);
    // Starts at the parent, so the node's own option is not consulted. With no node the loop does
    // not run and the answer is no.
    for (auto folder = node ? node->parentObject() : nullptr; folder; folder = folder->parentObject())
        if (folder->option("sharedReconnect") == "true") return true;
    return false;
}

// Called from connectionStateChanged on disconnected. resetConnectionState clears
// manuallyDisconnected only after that callback, so the flag still describes the session that just
// ended.
void VPNConnectionManager::scheduleReconnect(const std::shared_ptr<VPNGUIConnection>& connection)
{
    if (!shouldAutoReconnect(connection) || connection->sleepFlag || connection->manuallyDisconnected ||
        connection->oneTimeConnection)
        return;
    // No timer is started for an unreachable server; handleNetworkChange picks the connection up
    // through reconnectOnChange.
    if (connection->reachabilityFailDisconnected) {
        connection->addLogEntry(VPNGUIConnection::LogLevel::info,
                                "Connection will be reconnected when it becomes reachable");
        connection->reconnectOnChange = true;
        return;
    }
    // The clamp keeps the table index between 0 and maximumReconnectThrottleLevel whatever the
    // field holds.
    const std::int64_t level = std::clamp<std::int64_t>(connection->reconnectThrottleLevel, 0,
                                                        maximumReconnectThrottleLevel);
    const std::int64_t delay = reconnectThrottleDelays[level];
    if (level > 0)
        connection->addLogEntry(VPNGUIConnection::LogLevel::info,
                                "Delaying connection reconnect attempt by " + std::to_string(delay) + " seconds");
    // Raised before the wait, so each further failure uses the next delay until the maximum.
    // stateChanged puts it back to 0 on a successful connect or a manual disconnect.
    connection->reconnectThrottleLevel = std::min(level + 1, maximumReconnectThrottleLevel);
    const std::string token = corvantis::Random::uuidString();
    // The token ties the delayed block to this request. stateChanged clears pendingReconnects on
    // connecting, so a start made in the meantime makes the old block do nothing.
    connection->pendingReconnects.replace(token);
    // Neither the manager nor the connection is kept for the wait: a connection deleted meanwhile
    // is not started again.
    std::weak_ptr<VPNConnectionManager> weak = shared_from_this();
    std::weak_ptr<VPNGUIConnection> weakConnection = connection;
    platform::DispatchQueue::global(platform::QoS::defaultQoS)
        ->asyncAfter(std::chrono::seconds(delay), [weak, weakConnection, token] {
            auto self = weak.lock();
            auto waiting = weakConnection.lock();
            if (self && waiting) self->performReconnect(waiting, token);
        });
}

// Everything scheduleReconnect relied on may have changed during the delay, so the conditions are
// checked afresh before starting.
void VPNConnectionManager::performReconnect(const std::shared_ptr<VPNGUIConnection>& connection,
                                            const std::string& token)
{
    if (processingSleep || appTerminating || processingNetworkReset) return;
    // Level 0 here means the level was reset after scheduling, by a connect or a manual
    // disconnect, so this retry is obsolete.
    if (connection->reconnectThrottleLevel == 0 || connection->stateWithReason().state != State::disconnected ||
        connection->sleepFlag)
        return;
    if (!connection->pendingReconnects.contains(token)) return;
    // The disconnected callback comes before resetConnectionState clears hasStarted, and
    // startProcessingThread refuses to start while it is set. This waits up to ten one-second
    // pauses, reading the flag on connectQueue, where it is written.
    for (int pause = 0; pause < 10 && connection->connectQueue->syncResult([&] { return connection->hasStarted; });
         ++pause)
        std::this_thread::sleep_for(std::chrono::seconds(1));
    startConnection(connection);
}

} // namespace tamberlyn
