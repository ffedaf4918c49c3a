#pragma once

// What the interface registration asks of the DNS proxy task, and the stand-in used until the
// DNS engine is part of the helper: it records each request and starts nothing, so the
// registration falls back to the tunnel's own DNS servers.

#include "CorvantisCore/IP/IPAddress.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvantis {
class TamberlynIPCConnection;
}

namespace tamberlyn::helper {

class DNSProxyControl {
public:
    virtual ~DNSProxyControl() = default;
    virtual void setIpcClient(std::weak_ptr<corvantis::TamberlynIPCConnection> client) = 0;
    virtual void setLogLevel(const std::string& level) = 0;
    // False when the proxy could not be started; then nothing listens.
    virtual bool start(const std::vector<corvantis::IPAddress>& dnsServers, const std::vector<std::string>& dnsDomains,
                       const std::string& dnsInterface) = 0;
    virtual std::vector<corvantis::IPAddress> listenIPs() = 0;
    virtual std::uint16_t listenPort() = 0;
    virtual void stop() = 0;
    virtual void waitUntilStopped() = 0;
    virtual void startResolvConfMonitor() = 0;
};

class PendingDNSProxyTask : public DNSProxyControl {
public:
    struct StartRequest {
        std::vector<corvantis::IPAddress> dnsServers;
        std::vector<std::string> dnsDomains;
        std::string dnsInterface;
        std::string logLevel;
    };

    void setIpcClient(std::weak_ptr<corvantis::TamberlynIPCConnection> client) override;
    void setLogLevel(const std::string& level) override;
    bool start(const std::vector<corvantis::IPAddress>& dnsServers, const std::vector<std::string>& dnsDomains,
               const std::string& dnsInterface) override;
    std::vector<corvantis::IPAddress> listenIPs() override { return {}; }
    std::uint16_t listenPort() override { return 0; }
    void stop() override;
    void waitUntilStopped() override {}
    void startResolvConfMonitor() override {}

    std::vector<StartRequest> startRequests() const;
    int stopCount() const;
    std::shared_ptr<corvantis::TamberlynIPCConnection> ipcClient() const;

private:
    mutable std::mutex mutex_;
    std::weak_ptr<corvantis::TamberlynIPCConnection> ipcClient_;
    std::string logLevel_;
    std::vector<StartRequest> startRequests_;
    int stopCount_ = 0;
};

} // namespace tamberlyn::helper
