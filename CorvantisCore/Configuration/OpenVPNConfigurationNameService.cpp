#include <algorithm>

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"
#include "CorvantisCore/Configuration/internal/IntegerText.hpp"
#include "CorvantisCore/IP/IPHost.hpp"

namespace corvantis {

namespace text = unicode_text;
using configuration_detail::readInteger;

namespace {

using Lists = std::vector<VPNConfiguration::ParameterList>;

const Lists& listsOf(const VPNConfiguration::CommandTable& table, const std::string& name) {
    static const Lists none;
    const auto it = table.find(name);
    return it == table.end() ? none : it->second;
}

void appendUnique(std::vector<IPAddress>& result, const IPAddress& address) {
    if (std::find(result.begin(), result.end(), address) == result.end()) result.push_back(address);
}

// The priority of a "dns server" entry: -128 to 127.
std::optional<std::int64_t> priority(const std::string& text) {
    const auto value = readInteger(text);
    if (!value || *value < -128 || *value > 127) return std::nullopt;
    return value;
}

bool isOneOf(const std::string& word, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

} // namespace

std::vector<IPAddress> OpenVPNConfiguration::dnsServers() const {
    std::vector<IPAddress> result;
    for (const auto& list : listsOf(metaCommands, "dnsserver")) {
        if (list.empty()) continue;
        if (const auto address = IPAddress::fromString(list[0])) appendUnique(result, *address);
    }

    std::map<std::int64_t, std::vector<IPAddress>> byPriority;
    for (const auto& list : listsOf(commands, "dns")) {
        if (list.size() < 4 || list[0] != "server" || list[2] != "address") continue;
        const auto number = priority(list[1]);
        if (!number) continue;
        auto& gathered = byPriority[*number];
        for (std::size_t i = 3; i < list.size(); ++i) {
            if (auto parsed = IPAddress::parse(list[i]); parsed.ipAddress) gathered.push_back(*parsed.ipAddress);
        }
    }
    for (const auto& [number, addresses] : byPriority) {
        for (const auto& address : addresses) appendUnique(result, address);
    }

    for (const auto& list : listsOf(commands, "dhcp-option")) {
        if (list.size() < 2 || (list[0] != "DNS" && list[0] != "DNS6")) continue;
        if (const auto address = IPAddress::fromString(list[1])) appendUnique(result, *address);
    }
    return result;
}

void OpenVPNConfiguration::setDnsServers(const std::vector<IPAddress>& servers) {
    removeMetaCommand("dnsserver");
    removeCommandWithFirstParameter("dhcp-option", "DNS", true);
    removeCommandWithFirstParameter("dhcp-option", "DNS6", true);
    removeCommandWithFirstParameter("dns", "server", true);
    for (const auto& server : servers) addMetaCommand("dnsserver", ParameterList{server.description()});
}

std::vector<std::string> OpenVPNConfiguration::dnsDomains() const {
    std::vector<std::string> result;
    const auto take = [&](const std::string& domain) {
        const auto host = IPHost::make(domain);
        if (!host) return;
        if (std::find(result.begin(), result.end(), host->safeDomain()) == result.end()) result.push_back(host->safeDomain());
    };

    for (const auto& list : listsOf(metaCommands, "dnsdomain")) {
        if (!list.empty()) take(list[0]);
    }
    const Lists& dns = listsOf(commands, "dns");
    for (const auto& list : dns) {
        if (list.size() < 2 || list[0] != "search-domains") continue;
        std::for_each(list.begin() + 1, list.end(), take);
    }
    std::map<std::int64_t, std::vector<std::string>> byPriority;
    for (const auto& list : dns) {
        if (list.size() < 4 || list[0] != "server" || list[2] != "resolve-domains") continue;
        const auto number = priority(list[1]);
        if (!number) continue;
        auto& gathered = byPriority[*number];
        gathered.insert(gathered.end(), list.begin() + 3, list.end());
    }
    for (const auto& [number, domains] : byPriority) std::for_each(domains.begin(), domains.end(), take);

    for (const auto& list : listsOf(commands, "dhcp-option")) {
        if (list.size() >= 2 && isOneOf(list[0], {"DOMAIN", "DOMAIN-SEARCH", "ADAPTER_DOMAIN_SUFFIX"})) take(list[1]);
    }
    return result;
}

void OpenVPNConfiguration::setDnsDomains(const std::vector<std::string>& domains) {
    removeMetaCommand("dnsdomain");
    removeCommandWithFirstParameter("dhcp-option", "DOMAIN", true);
    removeCommandWithFirstParameter("dhcp-option", "DOMAIN-SEARCH", true);
    removeCommandWithFirstParameter("dhcp-option", "ADAPTER_DOMAIN_SUFFIX", true);
    removeCommandWithFirstParameter("dns", "search-domains", true);
    removeCommandWithPrefixedParameters("dns", {"server", std::nullopt, "resolve-domains"}, false);
    removeCommandWithPrefixedParameters("dns", {"server", std::nullopt, "exclude-domains"}, false);
    for (const auto& domain : domains) addMetaCommand("dnsdomain", ParameterList{domain});
}

std::optional<std::string> OpenVPNConfiguration::dnsMode() const {
    if (const auto meta = getMetaCommand("dns"); meta && !meta->empty()) {
        const std::string mode = text::lowercased(meta->front());
        if (isOneOf(mode, {"off", "full", "split"})) return mode;
    }
    std::optional<std::string> pushed;
    for (const auto& list : listsOf(commands, "dhcp-option")) {
        if (list.size() < 2 || list[0] != "DNSMODE") continue;
        const std::string mode = text::lowercased(list[1]);
        if (mode == "full" || mode == "split") pushed = mode;
    }
    return pushed.value_or("automatic");
}

void OpenVPNConfiguration::setDnsMode(const std::optional<std::string>& mode) {
    removeMetaCommand("dns");
    removeCommandWithFirstParameter("dhcp-option", "DNSMODE", true);
    if (mode) setMetaCommand("dns", ParameterList{*mode});
}

std::vector<IPAddress> OpenVPNConfiguration::winsServers() const {
    std::vector<IPAddress> result;
    const std::vector<IPAddress> dns = dnsServers();
    for (const auto& list : listsOf(commands, "dhcp-option")) {
        if (list.size() < 2 || list[0] != "WINS") continue;
        const auto address = IPAddress::fromString(list[1]);
        if (!address || std::find(dns.begin(), dns.end(), *address) != dns.end()) continue;
        result.push_back(*address);
    }
    return result;
}

void OpenVPNConfiguration::setWinsServers(const std::vector<IPAddress>& servers) {
    removeCommandWithFirstParameter("dhcp-option", "WINS", true);
    for (const auto& server : servers) addCommand("dhcp-option", ParameterList{"WINS", server.description()});
}

} // namespace corvantis
