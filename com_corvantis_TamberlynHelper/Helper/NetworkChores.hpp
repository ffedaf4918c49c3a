#pragma once

// The helper's network chores besides the interface registration: IPv6 blocking by reject
// routes, switching the network services off and on, and the automatic address configuration
// of a VPN interface's service, which the helper carries out itself: a DHCP client on the
// interface for "DHCP", the kernel's router advertisements and a DHCPv6 client for "Automatic"
// (DHCPClients.hpp).
// Each answers nothing when it did its work and an "ERROR" reply saying what failed otherwise.

#include "CorvantisCore/IP/IPNetwork.hpp"
#include "CorvantisCore/IP/IPRoute.hpp"
#include "CorvantisCore/Sockets/TamberlynIPCDelegate.hpp"
#include "com_corvantis_TamberlynHelper/Helper/HelperDynamicStore.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {
class NetworkPreferences;
}

namespace tamberlyn::helper {

using corvantis::IPCDictionary;

struct NetworkChoresEnvironment {
    HelperDynamicStoreFactory dynamicStore;
    // Missing ones take the system's routing table and network preferences.
    std::function<bool(const corvantis::IPRoute&, bool asStatic)> addRoute;
    std::function<bool(const corvantis::IPRoute&)> removeRoute;
    std::function<std::optional<corvantis::IPRoute>(const corvantis::IPNetwork&)> routeForNetwork;
    std::function<std::shared_ptr<platform::NetworkPreferences>(const std::string& name)> networkPreferences;
    // Missing ones do nothing and succeed.
    std::function<bool(const std::string& interface)> startDHCPClient;
    std::function<void(const std::string& interface)> stopDHCPClient;
    std::function<bool(const std::string& interface)> startDHCPv6Client;
    std::function<void(const std::string& interface)> stopDHCPv6Client;
    std::function<bool(const std::string& interface, bool on)> setRouterAdvertisements;
    std::chrono::milliseconds reenablePause{330};
    std::function<void(const std::string&)> log;
};

class NetworkChores {
public:
    static constexpr const char* storeName = "Tamberlyn";
    static constexpr const char* preferencesName = "TamberlynHelper";

    explicit NetworkChores(NetworkChoresEnvironment environment);

    // 2000::/4, 3000::/4 and fc00::/7 through ::1, rejected.
    static std::vector<corvantis::IPRoute> blockIPv6Routes();

    std::optional<IPCDictionary> addBlockIPv6Routes();
    std::optional<IPCDictionary> removeBlockIPv6Routes();
    std::optional<IPCDictionary> resetNetwork();
    std::optional<IPCDictionary> enableDHCPAndAutoIPv6(bool enableDHCP, bool enableAutoIPv6, const std::string& interface);
    std::optional<IPCDictionary> disableDHCPAndAutoIPv6(bool disableDHCP, bool disableAutoIPv6,
                                                        const IPCDictionary& ipSettings, const std::string& interface);
    // The interface's registration ended: so do its DHCP clients.
    void interfaceUnregistered(const std::string& interface);

private:
    std::optional<IPCDictionary> writeAddressConfiguration(const std::string& interface, const IPCDictionary& set,
                                                           const std::vector<std::string>& remove);
    void log(const std::string& line) const;

    NetworkChoresEnvironment environment_;
};

} // namespace tamberlyn::helper
