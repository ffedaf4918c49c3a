#pragma once

// What the interface registration asks of the DNS proxy task (DNSProxyTask.hpp); tests put a
// recorder in its place.

#include "CorvantisCore/IP/IPAddress.hpp"

#include <cstdint>
#include <memory>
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

} // namespace tamberlyn::helper
