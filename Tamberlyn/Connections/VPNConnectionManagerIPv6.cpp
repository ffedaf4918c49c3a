// IPv6 blocking routes and the network reset, both done by the helper on the manager's request.
#include "Tamberlyn/Connections/VPNConnectionManager.hpp"

#include "CorvantisCore/Sockets/TamberlynIPCConnection.hpp"
#include "Tamberlyn/Shell/ApplicationContext.hpp"
#include "Tamberlyn/Shell/UserSettings.hpp"
#include "platform/dispatch/DispatchQueue.hpp"

#include <thread>

namespace tamberlyn {

using State = VPNGUIConnection::State;

namespace {

// Null when there is no current application context or it holds no channel, so callers test the
// result before sending.
std::shared_ptr<corvantis::TamberlynIPCConnection> helperChannel()
{
    auto app = ApplicationContext::current();
    return app ? app->tamberlynIPC : nullptr;
}

// A reply counts only when every value in it is text; then whether its "status" is "OK".
bool answeredOK(const std::optional<corvantis::IPCDictionary>& reply)
{
    if (!reply) return false;
    for (const auto& [key, value] : *reply)
        if (!value.asString()) return false;
    // The loop above has already rejected non-text values, so the dereference below cannot hit an
    // empty one; a reply without "status" counts as a failure.
    auto status = reply->find("status");
    return status != reply->end() && *status->second.asString() == "OK";
}

} // namespace

void VPNConnectionManager::pauseFor(std::chrono::seconds seconds) const
{
    if (makers_.pause)
        makers_.pause(seconds);
    else
        std::this_thread::sleep_for(seconds);
}

void VPNConnectionManager::waitForConnectionsDown() const
{
    // The count is taken up to eleven times with ten one-second pauses between, so a connection
    // that never goes down delays the caller by about ten seconds and the wait then ends without
    // an error. Pausing happens outside connectionsQueue, which leaves the queue free meanwhile.
    for (int pauses = 0;; ++pauses) {
        std::int64_t count = 0;
        connectionsQueue->sync([&] { countNotDisconnected(count); });
        if (count == 0 || pauses == 10) return;
        pauseFor(std::chrono::seconds(1));
    }
}

bool VPNConnectionManager::ipv6BlockingNeeded() const
{
    const bool blockSetting = UserSettings::shared()->blockIPv6.wrappedValue();
    for (const auto& connection : connectionList) {
        if (connection->stateWithReason().state == State::disconnected) continue;
        // With the setting on, a connection that takes all IPv4 traffic but has no IPv6 address
        // needs blocking, since IPv6 traffic would otherwise bypass it.
        if (blockSetting && connection->allIPv4Traffic && (!connection->allIPv6Traffic || !connection->ipv6Address))
            return true;
        // The configuration can ask for blocking by itself, even with the user setting off.
        auto configuration = connection->vpnConfiguration();
        if (configuration && configuration->getFirstParameterOfMetaCommand("blockipv6") == "true") return true;
    }
    return false;
}

// Walks connectionList without locking, so it is called from within connectionsQueue.
void VPNConnectionManager::logToActiveConnections(VPNGUIConnection::LogLevel level, const std::string& message)
{
    for (const auto& connection : connectionList)
        if (connection->stateWithReason().state != State::disconnected) connection->addLogEntry(level, message);
}

void VPNConnectionManager::updateIPv6Blocking()
{
    // Serialised whole: an add and a remove from two callbacks must not cross.
    std::lock_guard lock(ipv6Mutex_);
    const bool needed = connectionsQueue->syncResult([&] { return ipv6BlockingNeeded(); });
    if (needed == ipv6Blocked) return;
    auto channel = helperChannel();
    if (!channel) return;
    // On failure ipv6Blocked keeps its old value, so the next update tries the same request again.
    if (!answeredOK(channel->send(needed ? "addBlockIPv6Routes" : "removeBlockIPv6Routes", std::nullopt, true, 10)))
        return;
    ipv6Blocked = needed;
    connectionsQueue->sync([&] {
        logToActiveConnections(VPNGUIConnection::LogLevel::info,
                               needed ? "IPv6 blocking enabled" : "IPv6 blocking disabled");
    });
}

void VPNConnectionManager::resetNetwork()
{
    // Test and set happen in one queue block, so of two simultaneous callers only one starts a
    // reset.
    const bool start = networkResetQueue->syncResult([&] {
        if (processingNetworkReset || !UserSettings::shared()->resetNetOnDisconnect.wrappedValue()) return false;
        processingNetworkReset = true;
        return true;
    });
    if (!start) return;
    connectionsQueue->sync([&] { disconnectAll("Reset Network"); });
    waitForConnectionsDown();
    // Sent even if the wait above ran out; the reply is ignored.
    if (auto channel = helperChannel()) channel->send("resetNetwork", std::nullopt, true, 10);
    networkResetQueue->sync([&] { processingNetworkReset = false; });
}

} // namespace tamberlyn
