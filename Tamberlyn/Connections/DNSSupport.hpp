// Keeps the DNS settings the helper registered for connected connections in force: after a
// connection connects and after every network change it reads the dynamic store, and when the
// system or other software has changed the global DNS, the primary service or a connection's
// own DNS service, it says why in the connection's log and registers the connection again.
//
// Full DNS: our service "com.corvantis.Tamberlyn.primary" must stay primary for both families
// and the global DNS servers must be the helper's DNS engine (HelperDNSAddress.hpp). Split DNS: the service
// "com.corvantis.Tamberlyn.<interface>" must hold the connection's servers and search domains.
//
// All work of the entry points runs on `queue`; interfacesBySearchDomain() on the caller's thread.
// It lives here rather than in the shell because it works on connections.
#pragma once

#include "CorvantisCore/Core/LimitedDispatchQueue.hpp"
#include "CorvantisCore/IP/IPAddress.hpp"
#include "platform/foundation/PropertyList.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {
class DispatchQueue;
class DynamicStore;
} // namespace platform

namespace tamberlyn {

class VPNGUIConnection;

class DNSSupport {
public:
    // (servers, search domains)
    using DNSConfiguration = std::pair<std::vector<std::string>, std::vector<std::string>>;

    // The process's one instance, made on first use.
    static DNSSupport& shared();
    // Tests make their own.
    DNSSupport();
    DNSSupport(const DNSSupport&) = delete;
    DNSSupport& operator=(const DNSSupport&) = delete;

    // Each returns at once; the work runs on `queue`.
    void connectionConnected(const std::shared_ptr<VPNGUIConnection>& connection);
    void connectionDisconnected(const std::shared_ptr<VPNGUIConnection>& connection);
    void networkChanged();
    // The split-DNS check of the connected connection with that interface; runs where called
    // (the network-change handling calls it inside queue->sync).
    void restoreDNSIfChanged(const std::string& interfaceName);
    // Configured search domain -> interface (device) name.
    std::map<std::string, std::string> interfacesBySearchDomain() const;

    // --- the checks and the store readers, on `queue` -------------------------------------------
    void checkFullDNS();
    DNSConfiguration readGlobalDNSConfiguration() const;
    DNSConfiguration readServiceDNSConfiguration(const std::string& interfaceName) const;
    // (service ID, interface name), only when both are there.
    std::optional<std::pair<std::string, std::string>> readPrimaryService(bool ipv6, platform::DynamicStore& store) const;
    bool primaryIPStateMatches(platform::DynamicStore& store) const;
    std::optional<platform::PropertyList::Dictionary> findServiceIPState(const std::string& interfaceName, bool ipv6,
                                                                         platform::DynamicStore& store) const;

    // --- fields -----------------------------------------------------------------------------
    // On queue.
    bool monitorDNSChanges = false;
    const std::shared_ptr<platform::DispatchQueue> queue;
    const std::vector<corvantis::IPAddress> dnsProxyIPs;
    const std::string fullServiceId = "com.corvantis.Tamberlyn.primary";
    // Whole seconds since 1970 at which a primary-service mismatch was last acted on; on queue.
    std::int64_t lastPrimaryServiceCheck = 0;
    // Delayed re-checks, at most two pending.
    corvantis::LimitedDispatchQueue limitedQueue{"com.corvantis.Tamberlyn.DNSSupport.limitedQueue", 2};

private:
    enum class Mismatch { none, delayed, restored };
    // The primary-interface comparison of one family, acted on at once or re-checked later.
    Mismatch checkPrimaryInterface(VPNGUIConnection& connection, bool ipv6,
                                   const std::optional<std::pair<std::string, std::string>>& current,
                                   const std::optional<std::string>& expectedInterface);
};

} // namespace tamberlyn
