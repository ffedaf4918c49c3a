// A connection manager for the network-change handling and the DNS support: a list the test
// fills, connections it calls removed, and a count of the notices handed to it.
#pragma once

#include "Tamberlyn/Connections/NetworkChangeManager.hpp"
#include "Tamberlyn/Connections/VPNGUIConnection.hpp"

#include <atomic>
#include <mutex>
#include <set>

namespace connectiontest {

class FakeNetworkChangeManager : public tamberlyn::NetworkChangeManager {
public:
    using Connection = std::shared_ptr<tamberlyn::VPNGUIConnection>;

    bool isProcessingSleep() const override
    {
        ++flagReads;
        return processingSleep;
    }
    bool isAppTerminating() const override { return appTerminating; }
    std::vector<Connection> connectionListSnapshot() override
    {
        std::lock_guard lock(mutex);
        return connections;
    }
    bool connectionListContains(const Connection& connection) override
    {
        std::lock_guard lock(mutex);
        return !removed.contains(connection);
    }
    Connection latestFullDNSConnection() override
    {
        std::lock_guard lock(mutex);
        return latestFullDNS;
    }
    Connection connectedConnection(const std::string& interfaceName) override
    {
        std::lock_guard lock(mutex);
        for (const auto& each : connections)
            if (each->stateWithReason().state == tamberlyn::VPNGUIConnection::State::connected && each->networkInterface &&
                each->networkInterface->bsdAdapter == interfaceName)
                return each;
        return nullptr;
    }
    void networkChanged() override
    {
        ++notices;
        if (handleNotices) NetworkChangeManager::networkChanged();
    }

    std::mutex mutex;
    std::vector<Connection> connections;
    std::set<Connection> removed;
    Connection latestFullDNS;
    std::atomic<bool> processingSleep{false}, appTerminating{false};
    mutable std::atomic<int> flagReads{0};
    std::atomic<int> notices{0};
    // Whether notices go on to the real queueing.
    bool handleNotices = true;
};

} // namespace connectiontest
