// The tunnel's DNS, WINS, proxy and gateway settings handed to the helper, which alone can put
// them into the system's network configuration, and their withdrawal.
#include "Tamberlyn/Connections/VPNGUIConnection.hpp"

#include "CorvantisCore/Sockets/TamberlynIPCConnection.hpp"
#include "Tamberlyn/Shell/ApplicationContext.hpp"

#include <array>
#include <charconv>

namespace tamberlyn {

namespace {

using platform::PropertyList;

// A decimal integer with an optional sign, nothing else.
std::optional<std::int64_t> decimalInteger(const std::string& text)
{
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        // std::from_chars accepts a leading minus but no plus, so the sign is taken off here and
        // only a minus is put back.
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    std::int64_t value = 0;
    // Parsed with its sign so that the most negative value still fits.
    const std::string signedText = (negative ? "-" : "") + std::string(digits);
    const auto [end, error] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
    // The whole text must be consumed: "80x" is refused because parsing stops at the x, and a
    // number beyond 64 bits is refused as out of range.
    if (error != std::errc() || end != signedText.data() + signedText.size()) return std::nullopt;
    return value;
}

PropertyList texts(const std::vector<corvantis::IPAddress>& addresses)
{
    PropertyList::Array out;
    for (const auto& address : addresses) out.emplace_back(address.description());
    return out;
}

std::shared_ptr<corvantis::TamberlynIPCConnection> applicationChannel()
{
    auto app = ApplicationContext::current();
    return app ? app->tamberlynIPC : nullptr;
}

} // namespace

// Returns the helper's reply. No value can mean that DNS handling is off, that there is no
// interface or that no channel exists, so it does not by itself tell whether the interface counts
// as registered.
std::optional<corvantis::IPCDictionary> VPNGUIConnection::registerInterface()
{
    if (!dnsMode || *dnsMode == DNSMode::off) return std::nullopt;
    if (!networkInterface) return std::nullopt;
    const bool full = *dnsMode == DNSMode::full;

    auto configuration = vpnConfiguration();
    // The first search domain doubles as the main domain; the full list is still sent beside it.
    const std::string domain = dnsSearchDomains && !dnsSearchDomains->empty() ? dnsSearchDomains->front() : "";
    const std::string vpnServer = serverExternalIPv4Address   ? serverExternalIPv4Address->description()
                                  : serverExternalIPv6Address ? serverExternalIPv6Address->description()
                                                              : "";
    // Starts from the proxies already known to the connection; a meta command of the same name in
    // the configuration replaces the entry.
    PropertyList::Dictionary proxies = proxyServers.value_or(PropertyList::Dictionary{});
    static constexpr std::array<const char*, 4> proxyCommands{"proxy-automatic", "proxy-http", "proxy-https",
                                                              "proxy-socks"};
    for (const std::string name : proxyCommands) {
        auto parameters = configuration ? configuration->getMetaCommand(name) : std::nullopt;
        if (!parameters || parameters->empty()) continue;
        PropertyList::Array entry(parameters->begin(), parameters->end());
        // The second parameter is the port and is sent as a number, so "8080" becomes 8080; text
        // that is no integer stays as it is. The parameters of proxy-automatic all remain text.
        if (entry.size() >= 2 && name != "proxy-automatic")
            if (auto port = decimalInteger((*parameters)[1])) entry[1] = PropertyList(*port);
        proxies[name] = std::move(entry);
    }

    if (!networkInterface->bsdAdapter) return std::nullopt;
    const std::string interfaceName = *networkInterface->bsdAdapter;

    // In full mode the check for a tunnel address of the server's family is waived, so only
    // unreachable servers are ignored.
    const auto [usable, ignored] = partitionDNSServers(full);
    if (!ignored.empty()) {
        std::string names;
        for (const auto& server : ignored) names += (names.empty() ? "" : ", ") + server.description();
        addLogEntry(LogLevel::info, "Ignoring unreachable DNS server/s: " + names);
    }
    const std::string dnsLogLevel =
        (configuration ? configuration->getFirstParameterOfMetaCommand("dnsloglevel") : std::nullopt).value_or("info");

    PropertyList::Array searchDomains;
    for (const auto& each : dnsSearchDomains.value_or(std::vector<std::string>{})) searchDomains.emplace_back(each);
    // "isRepair" takes the flag as it stood before this call: false on the first registration,
    // true when an already registered interface is sent again. The content must therefore be built
    // before the flag is set below.
    corvantis::IPCDictionary content{
        {"interface", interfaceName},
        {"dnsServers", texts(usable)},
        {"winsServers", texts(winsServers.value_or(std::vector<corvantis::IPAddress>{}))},
        {"domain", domain},
        {"searchDomains", std::move(searchDomains)},
        {"fullDNS", full},
        {"proxies", std::move(proxies)},
        {"ipv4Gateway", ipv4GatewayAddress ? ipv4GatewayAddress->description() : ""},
        {"ipv6Gateway", ipv6GatewayAddress ? ipv6GatewayAddress->description() : ""},
        {"allowIPv4DefaultRouteOverride", allowIPv4DefaultRouteOverride},
        {"allowIPv6DefaultRouteOverride", allowIPv6DefaultRouteOverride},
        {"vpnServer", vpnServer},
        {"isRepair", interfaceRegistered},
        {"dnsLogLevel", dnsLogLevel},
    };

    // The connection's own channel is preferred; the application's one is the fallback.
    auto channel = connectionIPC ? connectionIPC : applicationChannel();
    // Without a channel there is nobody to tell; the interface still counts as registered.
    if (!channel) {
        interfaceRegistered = true;
        interfaceRegisteredName = interfaceName;
        return std::nullopt;
    }
    auto reply = channel->send("registerInterface", std::move(content), true, 0);
    // Set whatever the reply says, even if there was none. The name is kept so that
    // unregisterInterface() can still name the interface once networkInterface is gone.
    interfaceRegistered = true;
    interfaceRegisteredName = interfaceName;
    return reply;
}

std::optional<corvantis::IPCDictionary> VPNGUIConnection::refreshInterfaceRegistration()
{
    // Cleared first so that an earlier mismatch does not linger. Only a reply whose
    // "service-mismatch" is true sets it again; a missing reply or entry leaves it off.
    delayPrimaryServiceCheck = false;
    auto reply = registerInterface();
    if (reply) {
        auto found = reply->find("service-mismatch");
        if (found != reply->end() && found->second.asBool() == true) delayPrimaryServiceCheck = true;
    }
    return reply;
}

std::optional<corvantis::IPCDictionary> VPNGUIConnection::unregisterInterface()
{
    // The current adapter takes precedence over the remembered name. With neither, nothing was
    // registered that could be withdrawn, and the state is left alone.
    std::optional<std::string> name;
    if (networkInterface && networkInterface->bsdAdapter)
        name = networkInterface->bsdAdapter;
    else
        name = interfaceRegisteredName;
    if (!name) return std::nullopt;
    // The registration is forgotten before the helper is told, and also when there is no channel,
    // so the next registerInterface() sends "isRepair" as false.
    interfaceRegistered = false;
    interfaceRegisteredName.reset();
    // The helper's answer is not passed on; callers get no value in every case.
    if (auto channel = applicationChannel()) channel->send("unregisterInterface", corvantis::IPCDictionary{{"interface", *name}}, true, 0);
    return std::nullopt;
}

} // namespace tamberlyn
