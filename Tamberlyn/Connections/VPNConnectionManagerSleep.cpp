// Every connection down before the computer sleeps, the ones that were up back after the wake,
// and a quit held until every connection is down.
#include "Tamberlyn/Connections/VPNConnectionManager.hpp"

#include "Tamberlyn/Shell/ApplicationContext.hpp"
#include "Tamberlyn/Shell/UserSettings.hpp"
#include "platform/dispatch/DispatchQueue.hpp"

namespace tamberlyn {

using State = VPNGUIConnection::State;

// Blocks until the connections are down, so they are closed before the computer sleeps.
void VPNConnectionManager::willSleepWithSender()
{
    // Set first: while it is true, delayed reconnects give up and state changes post no
    // notifications.
    processingSleep = true;
    bool disconnected = false;
    connectionsQueue->sync([&] { disconnectForSleep(disconnected); });
    // Waits outside connectionsQueue, because recountActiveConnections needs that queue while the
    // connections go down.
    waitForConnectionsDown();
    if (disconnected && UserSettings::shared()->resetNetOnDisconnect.wrappedValue()) pauseFor(std::chrono::seconds(2));
}

void VPNConnectionManager::disconnectForSleep(bool& disconnected)
{
    for (const auto& connection : connectionList) {
        if (connection->stateWithReason().state != State::disconnected) {
            // Set before disconnect, since scheduleReconnect must see it when the connection
            // drops. It also marks the connection for reconnectAfterWake.
            connection->sleepFlag = true;
            connection->disconnect(true, "Computer Sleep");
            disconnected = true;
        }
        // A connection waiting for a network is handed over to the wake path, so it is not started
        // from both places.
        if (connection->reconnectOnChange) {
            connection->sleepFlag = true;
            connection->reconnectOnChange = false;
        }
    }
}

void VPNConnectionManager::didWakeFromSleepWithSender()
{
    scheduleWakeReconnect();
}

std::chrono::seconds VPNConnectionManager::wakeDelay(std::uint64_t setting)
{
    // Settings from 1 to 60 are used as they are, others become 4: 0 gives 4, 60 gives 60, 61
    // gives 4.
    return std::chrono::seconds(setting >= 1 && setting <= 60 ? setting : 4);
}

void VPNConnectionManager::scheduleWakeReconnect()
{
    const auto delay = wakeDelay(UserSettings::shared()->connectOnWakeDelay.wrappedValue());
    std::weak_ptr<VPNConnectionManager> weak = shared_from_this();
    platform::DispatchQueue::global(platform::QoS::defaultQoS)->asyncAfter(delay, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->connectionsQueue->sync([&] { self->reconnectAfterWake(true); });
        // Cleared only after the starts, so older delayed reconnects stay out of the way until
        // then.
        self->processingSleep = false;
    });
}

// Without force, an unreachable connection keeps its sleepFlag and can be picked up by a later
// call.
void VPNConnectionManager::reconnectAfterWake(bool force)
{
    const bool reconnect = UserSettings::shared()->reconnectOnWake.wrappedValue();
    for (const auto& connection : connectionList) {
        if (!connection->sleepFlag) continue;
        if (!force && !connection->isReachable()) continue;
        // Cleared even when reconnecting is switched off, because a set flag would go on blocking
        // scheduleReconnect.
        connection->sleepFlag = false;
        if (!reconnect) continue;
        connection->addLogEntry(VPNGUIConnection::LogLevel::info, "Reconnecting connection as it was active at sleep");
        startConnection(connection);
    }
}

VPNConnectionManager::TerminateReply VPNConnectionManager::applicationShouldTerminate()
{
    if (applicationDemoMode() || activeConnections == 0) return TerminateReply::now;
    // Set before disconnecting, so the callbacks schedule no reconnects and the one that finds no
    // active connection left answers the pending quit.
    appTerminating = true;
    if (auto app = ApplicationContext::current(); app && app->setQuitMenuItemEnabled)
        app->setQuitMenuItemEnabled(false);
    connectionsQueue->sync([&] { disconnectAll("Application Terminating"); });
    return TerminateReply::later;
}

} // namespace tamberlyn
