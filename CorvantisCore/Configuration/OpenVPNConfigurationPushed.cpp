#include <algorithm>

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"
#include "CorvantisCore/IP/IPNetwork.hpp"

namespace corvantis {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& name) { return std::find(list.begin(), list.end(), name) != list.end(); }

bool startsWith(const std::string& s, const std::string& prefix) { return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0; }

// A default route through these gateways leaves the tunnel.
bool isOutsideGateway(const std::string& gateway) { return gateway == "net_gateway" || gateway == "remote_host"; }

} // namespace

const std::vector<std::string>& OpenVPNConfiguration::pushableCommands() {
    static const std::vector<std::string> names{"route",       "route-ipv6", "route-gateway", "route-delay",   "redirect-gateway",
                                                "dhcp-option", "dns",        "ifconfig",      "ifconfig-ipv6", "block-outside-dns"};
    return names;
}

const std::vector<std::string>& OpenVPNConfiguration::routeNopullCommands() {
    static const std::vector<std::string> names{"ip-win32",      "dns",          "dhcp-option",  "tap-sleep",        "dhcp-renew",       "dhcp-pre-release",
                                                "register-dns",  "block-outside-dns", "client-nat", "route",         "route-ipv6",       "route-gateway",
                                                "route-metric",  "route-delay",  "redirect-gateway", "redirect-private", "block-ipv6",     "route-method"};
    return names;
}

OpenVPNConfiguration::AllTraffic OpenVPNConfiguration::allTraffic() const {
    AllTraffic result;
    if (const auto redirects = getCommands("redirect-gateway")) {
        for (const auto& list : *redirects) {
            if (!contains(list, "!ipv4")) result.ipv4 = true;
            if (contains(list, "ipv6")) result.ipv6 = true;
        }
    }

    if (const auto routes = getCommands("route")) {
        static const auto lowerHalf = IPNetwork::fromString("0.0.0.0", 1u);
        static const auto upperHalf = IPNetwork::fromString("128.0.0.0", 1u);
        bool lower = false;
        bool upper = false;
        for (const auto& list : *routes) {
            if (list.empty()) continue;
            const std::string mask = list.size() >= 2 ? list[1] : "255.255.255.255";
            const std::string gateway = list.size() >= 3 ? list[2] : "vpn_gateway";
            const auto network = IPNetwork::fromString(list[0], mask);
            if (!network) continue;
            if (network->isDefault() && !isOutsideGateway(gateway)) {
                result.ipv4 = true;
                break;
            }
            if (network == lowerHalf) lower = true;
            if (network == upperHalf) upper = true;
            if (lower && upper) {
                result.ipv4 = true;
                break;
            }
        }
    }

    if (const auto routes = getCommands("route-ipv6")) {
        static const auto globalUnicast = IPAddress::fromString("2000::");
        for (const auto& list : *routes) {
            if (list.empty()) continue;
            const std::string gateway = list.size() >= 2 ? list[1] : "vpn_gateway";
            const auto network = IPNetwork::fromStringWithMask(list[0]);
            if (!network || network->family() != IPAddress::Family::IPv6) continue;
            if (network->isDefault() && !isOutsideGateway(gateway)) {
                result.ipv6 = true;
                break;
            }
            if (network->ipAddress() == globalUnicast && network->prefix() && *network->prefix() <= 4) {
                result.ipv6 = true;
                break;
            }
        }
    }
    return result;
}

void OpenVPNConfiguration::addPushedCommand(const std::string& command, const ParameterValues& parameters) {
    if (!existsCommand("pull") && !existsCommand("client")) return;
    if (!contains(pushableCommands(), command)) return;
    if (command == "dhcp-option" || command == "dns") {
        if (getFirstParameterOfMetaCommand("usepeerdns") == "false") return;
    }
    if (existsCommand("route-nopull") && contains(routeNopullCommands(), command)) return;

    std::vector<std::string> parts{command};
    parts.insert(parts.end(), parameters.texts().begin(), parameters.texts().end());
    // Filters match the option as a configuration line, quoted as the writer quotes it.
    const std::string line = generateString(parts, false);
    if (const auto filters = getCommands("pull-filter")) {
        for (const auto& filter : *filters) {
            if (filter.size() < 2 || !startsWith(line, filter[1])) continue;
            if (filter[0] == "accept") break;
            if (filter[0] == "ignore" || filter[0] == "reject") return;
        }
    }
    addCommand(command, parameters);
}

void OpenVPNConfiguration::addPushedConfiguration(const OpenVPNConfiguration& pushed) {
    for (const auto& name : pushableCommands()) {
        const auto lists = pushed.getCommands(name);
        if (!lists) continue;
        for (const auto& list : *lists) addPushedCommand(name, list);
    }
}

} // namespace corvantis
