#pragma once

// What the interface registration asks of the DNS proxy task (DNSProxyTask.hpp); tests put a
// recorder in its place.

#include "CorvantisCore/IP/IPAddress.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace corvantis {
class TamberlynIPCConnection;
}

namespace tamberlyn::helper {

// Per-domain upstream servers, in order: a domain (no trailing dot) and the servers its names go to.
using DNSDomainServers = std::vector<std::pair<std::string, std::vector<corvantis::IPAddress>>>;

class DNSProxyControl {
public:
    virtual ~DNSProxyControl() = default;
    virtual void setIpcClient(std::weak_ptr<corvantis::TamberlynIPCConnection> client) = 0;
    virtual void setLogLevel(const std::string& level) = 0;
    // False when the proxy could not be started; then nothing listens. The primary servers
    // answer every name that no domain of `domainServers` ends.
    virtual bool start(const std::vector<corvantis::IPAddress>& dnsServers, const std::vector<std::string>& dnsDomains,
                       const std::string& dnsInterface, const DNSDomainServers& domainServers = {}) = 0;
    // True once the engine started last says it listens; false when it has not within `limit`.
    virtual bool waitUntilListening(std::chrono::milliseconds limit) = 0;
    virtual std::vector<corvantis::IPAddress> listenIPs() = 0;
    virtual std::uint16_t listenPort() = 0;
    virtual void stop() = 0;
    virtual void waitUntilStopped() = 0;
    virtual void startResolvConfMonitor() = 0;
};

} // namespace tamberlyn::helper
