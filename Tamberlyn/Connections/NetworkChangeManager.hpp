// The connection manager as the network-change handling and the DNS support see it: its
// network-change queue, the handling that runs there, and the few things they read of the
// connection library. VPNConnectionManager derives from it and answers the reads.
#pragma once

#include "CorvantisCore/Core/LimitedDispatchQueue.hpp"
#include "Tamberlyn/Shell/NetworkEvents.hpp"

#include <memory>
#include <string>
#include <vector>

namespace tamberlyn {

class VPNGUIConnection;

class NetworkChangeManager : public NetworkEventsDelegate {
public:
    ~NetworkChangeManager() override = default;

    // Hands handleNetworkChange() to networkChangeQueue and returns at once; dropped while a
    // handling is queued or running. The manager lives as long as the process, so the queued
    // work holds it by address.
    void networkChanged() override;
    // After a change of the network: drops connections whose VPN interface went down, lets the
    // DNS support re-check, disconnects connections whose server stays unreachable for two
    // seconds and restarts those waiting for theirs. Runs on networkChangeQueue.
    void handleNetworkChange();

    // One place: at most one handling queued or running.
    corvantis::LimitedDispatchQueue networkChangeQueue{"com.corvantis.Tamberlyn.networkChangeQueue", 1};

    // --- what the handling and the DNS support read of the manager ------------------------------
    // The processingSleep and appTerminating flags.
    virtual bool isProcessingSleep() const = 0;
    virtual bool isAppTerminating() const = 0;
    // A consistent copy of connectionList (taken inside connectionsQueue.sync).
    virtual std::vector<std::shared_ptr<VPNGUIConnection>> connectionListSnapshot() = 0;
    // Whether this very object is still in connectionList, tested inside connectionsQueue.sync.
    virtual bool connectionListContains(const std::shared_ptr<VPNGUIConnection>& connection) = 0;
    // The connected full-DNS connection that connected last.
    virtual std::shared_ptr<VPNGUIConnection> latestFullDNSConnection() = 0;
    // connection(interfaceName:) run inside connectionsQueue.sync: the first connected connection
    // whose interface has that name.
    virtual std::shared_ptr<VPNGUIConnection> connectedConnection(const std::string& interfaceName) = 0;

    // The process's manager for the DNS support, nullptr before there is one.
    static std::shared_ptr<NetworkChangeManager> shared();
    static void setShared(std::weak_ptr<NetworkChangeManager> manager);
};

} // namespace tamberlyn
