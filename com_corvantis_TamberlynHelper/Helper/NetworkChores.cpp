#include "com_corvantis_TamberlynHelper/Helper/NetworkChores.hpp"

#include "CorvantisCore/IP/IPRoutingTable.hpp"
#include "com_corvantis_TamberlynHelper/Helper/InterfaceRegistration.hpp"
#include "platform/sysconfig/NetworkPreferences.hpp"

#include <thread>

namespace tamberlyn::helper {

using platform::PropertyList;

namespace {

IPCDictionary errorReply(const std::string& output) { return {{"status", "ERROR"}, {"output", output}}; }

std::string joined(const std::vector<std::string>& items)
{
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

} // namespace

NetworkChores::NetworkChores(NetworkChoresEnvironment environment) : environment_(std::move(environment))
{
    if (!environment_.addRoute)
        environment_.addRoute = [](const corvantis::IPRoute& route, bool asStatic) {
            return corvantis::IPRoutingTable::addRoute(route, asStatic);
        };
    if (!environment_.removeRoute)
        environment_.removeRoute = [](const corvantis::IPRoute& route) { return corvantis::IPRoutingTable::removeRoute(route); };
    if (!environment_.routeForNetwork)
        environment_.routeForNetwork = [](const corvantis::IPNetwork& network) {
            return corvantis::IPRoutingTable::route(network, true, true);
        };
    if (!environment_.networkPreferences)
        environment_.networkPreferences = [](const std::string& name) { return platform::NetworkPreferences::create(name); };
}

void NetworkChores::log(const std::string& line) const
{
    if (environment_.log) environment_.log(line);
}

std::vector<corvantis::IPRoute> NetworkChores::blockIPv6Routes()
{
    std::vector<corvantis::IPRoute> routes;
    for (auto [address, prefix] : {std::pair{"2000::", 4u}, std::pair{"3000::", 4u}, std::pair{"fc00::", 7u}}) {
        auto route = corvantis::IPRoute::withGateway(address, prefix, "::1");
        route->isRejected = true;
        routes.push_back(*route);
    }
    return routes;
}

// The tool's status alone would call a second add (the route exists) or a remove of a route
// that is not there a failure; what counts is whether the table ends up as asked.
std::optional<IPCDictionary> NetworkChores::addBlockIPv6Routes()
{
    std::vector<std::string> failed;
    for (const auto& route : blockIPv6Routes()) {
        if (environment_.addRoute(route, true)) continue;
        auto present = environment_.routeForNetwork(route.network());
        if (!present || !present->isRejected) failed.push_back(route.network().description());
    }
    if (failed.empty()) return std::nullopt;
    log("Could not add the IPv6 blocking routes " + joined(failed));
    return errorReply("Could not add the IPv6 blocking routes " + joined(failed));
}

std::optional<IPCDictionary> NetworkChores::removeBlockIPv6Routes()
{
    std::vector<std::string> failed;
    for (const auto& route : blockIPv6Routes()) {
        if (environment_.removeRoute(route)) continue;
        auto present = environment_.routeForNetwork(route.network());
        if (present && present->isRejected) failed.push_back(route.network().description());
    }
    if (failed.empty()) return std::nullopt;
    log("Could not remove the IPv6 blocking routes " + joined(failed));
    return errorReply("Could not remove the IPv6 blocking routes " + joined(failed));
}

std::optional<IPCDictionary> NetworkChores::resetNetwork()
{
    auto preferences = environment_.networkPreferences(preferencesName);
    if (!preferences) return errorReply("Could not open the network preferences");
    if (!preferences->lock(true)) return errorReply("Could not lock the network preferences");
    auto setId = preferences->currentSetId();
    std::vector<std::string> setServices;
    if (setId) setServices = preferences->setServiceIds(*setId);
    if (setServices.empty()) {
        preferences->unlock();
        return std::nullopt;
    }
    std::vector<std::string> disabled;
    std::vector<std::string> problems;
    auto all = preferences->copyAllServices();
    for (const auto& id : setServices) {
        bool enabled = false;
        for (const auto& service : all)
            if (service.serviceId == id) enabled = service.enabled;
        if (!enabled) continue;
        if (preferences->setServiceEnabled(id, false))
            disabled.push_back(id);
        else
            problems.push_back("could not disable " + id);
    }
    preferences->unlock();
    if (!preferences->commitChanges()) problems.push_back("could not commit the disabled services");
    if (!preferences->applyChanges()) problems.push_back("could not apply the disabled services");

    std::vector<std::string> pending = disabled;
    for (int pass = 1; pass <= 3; ++pass) {
        std::vector<std::string> failed;
        if (!preferences->lock(true)) {
            problems.push_back("could not lock the network preferences");
            break;
        }
        for (const auto& id : pending)
            if (!preferences->setServiceEnabled(id, true)) failed.push_back(id);
        preferences->unlock();
        bool committed = preferences->commitChanges() && preferences->applyChanges();
        // An enable that was not committed did not happen.
        if (!committed) failed = pending;
        pending = failed;
        if (pending.empty()) break;
        std::this_thread::sleep_for(environment_.reenablePause);
    }
    if (!pending.empty()) problems.push_back("services left disabled: " + joined(pending));
    if (problems.empty()) return std::nullopt;
    log("Resetting the network: " + joined(problems));
    return errorReply("Resetting the network: " + joined(problems));
}

std::optional<IPCDictionary> NetworkChores::writeAddressConfiguration(const std::string& interface,
                                                                      const IPCDictionary& set,
                                                                      const std::vector<std::string>& remove)
{
    auto store = environment_.dynamicStore ? environment_.dynamicStore(storeName) : nullptr;
    if (!store) return errorReply("Could not open the dynamic store");
    std::map<std::string, PropertyList> values(set.begin(), set.end());
    if (!store->setMultiple(values, remove, {})) return errorReply("Could not write the address configuration of " + interface);
    // Asks the system to configure the interface again; gone when this handle is released.
    if (!store->addTemporaryValue("State:/Network/Interface/" + interface + "/RefreshConfiguration", IPCDictionary{}))
        return errorReply("Could not ask for a new configuration of " + interface);
    return std::nullopt;
}

std::optional<IPCDictionary> NetworkChores::enableDHCPAndAutoIPv6(bool enableDHCP, bool enableAutoIPv6,
                                                                  const std::string& interface)
{
    auto serviceId = interfaceServiceId(interface);
    if (!serviceId) return errorReply("Not a VPN interface name: " + interface);
    const std::string prefix = "Setup:/Network/Service/" + *serviceId;
    IPCDictionary set;
    set[prefix + "/Interface"] = IPCDictionary{
        {"DeviceName", interface}, {"Hardware", "Ethernet"}, {"Type", "Ethernet"}, {"UserDefinedName", interface}};
    if (enableDHCP) set[prefix + "/IPv4"] = IPCDictionary{{"ConfigMethod", "DHCP"}};
    if (enableAutoIPv6) set[prefix + "/IPv6"] = IPCDictionary{{"ConfigMethod", "Automatic"}};
    if (auto failed = writeAddressConfiguration(interface, set, {})) return failed;
    std::vector<std::string> problems;
    if (enableAutoIPv6 && environment_.setRouterAdvertisements && !environment_.setRouterAdvertisements(interface, true))
        problems.push_back("could not turn router advertisements on");
    if (enableDHCP && environment_.startDHCPClient && !environment_.startDHCPClient(interface))
        problems.push_back("could not start the DHCP client");
    if (enableAutoIPv6 && environment_.startDHCPv6Client && !environment_.startDHCPv6Client(interface))
        problems.push_back("could not start the DHCPv6 client");
    if (problems.empty()) return std::nullopt;
    log("Configuring " + interface + ": " + joined(problems));
    return errorReply("Configuring " + interface + ": " + joined(problems));
}

void NetworkChores::interfaceUnregistered(const std::string& interface)
{
    if (!interfaceServiceId(interface)) return;
    if (environment_.stopDHCPClient) environment_.stopDHCPClient(interface);
    if (environment_.stopDHCPv6Client) environment_.stopDHCPv6Client(interface);
}

std::optional<IPCDictionary> NetworkChores::disableDHCPAndAutoIPv6(bool disableDHCP, bool disableAutoIPv6,
                                                                   const IPCDictionary& ipSettings,
                                                                   const std::string& interface)
{
    auto serviceId = interfaceServiceId(interface);
    if (!serviceId) return errorReply("Not a VPN interface name: " + interface);
    const std::string prefix = "Setup:/Network/Service/" + *serviceId;
    IPCDictionary set;
    std::vector<std::string> remove;
    if (disableDHCP) remove.push_back(prefix + "/IPv4");
    if (disableAutoIPv6) {
        remove.push_back(prefix + "/IPv6");
        auto address = ipSettings.find("IPv6Address");
        auto length = ipSettings.find("IPv6Prefix");
        if (address != ipSettings.end() && address->second.asString() && length != ipSettings.end() &&
            length->second.isInteger())
            set[prefix + "/IPv6"] = IPCDictionary{
                {"ConfigMethod", "Manual"}, {"Addresses", *address->second.asString()}, {"PrefixLength", length->second}};
    }
    // The server gave the addresses: the automatic configuration ends before its keys go.
    if (disableDHCP && environment_.stopDHCPClient) environment_.stopDHCPClient(interface);
    if (disableAutoIPv6 && environment_.stopDHCPv6Client) environment_.stopDHCPv6Client(interface);
    if (disableAutoIPv6 && environment_.setRouterAdvertisements && !environment_.setRouterAdvertisements(interface, false))
        log("Could not turn router advertisements off on " + interface);
    return writeAddressConfiguration(interface, set, remove);
}

} // namespace tamberlyn::helper
