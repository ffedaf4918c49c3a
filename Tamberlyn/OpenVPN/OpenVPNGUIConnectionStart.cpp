// The start of an attempt: from the processing thread to the helper's answer to "startOpenVPN".
#include "Tamberlyn/OpenVPN/OpenVPNGUIConnection.hpp"

#include "CorvantisCore/Core/Platform.hpp"
#include "CorvantisCore/Core/SecureRandom.hpp"
#include "CorvantisCore/Sockets/TamberlynIPCConnection.hpp"
#include "Tamberlyn/Shell/ApplicationContext.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/LocalizedString.hpp"

#include <algorithm>
#include <random>

namespace tamberlyn {

namespace {

// A missing meta command compares unequal to the text and so counts as false. The match is exact:
// TRUE is not true.
bool metaCommandIsTrue(const corvantis::VPNConfiguration& configuration, const std::string& name)
{
    return configuration.getFirstParameterOfMetaCommand(name) == "true";
}

// Removes line ends anywhere in the text, not just at its end. A line made only of them becomes
// empty, which startOpenVPN then skips.
std::string withoutLineEnds(std::string line)
{
    std::erase_if(line, [](char c) { return c == '\n' || c == '\r'; });
    return line;
}

// "output" as the helper sends it: an array of strings; a plain string counts as one line.
std::vector<std::string> outputLines(const corvantis::IPCDictionary& reply)
{
    std::vector<std::string> lines;
    auto output = reply.find("output");
    if (output == reply.end()) return lines;
    if (const auto* text = output->second.asString()) return {*text};
    const auto* array = output->second.asArray();
    if (!array) return lines;
    for (const auto& item : *array) {
        const auto* text = item.asString();
        // One item that is not a string discards the whole output, including the lines already
        // collected, so callers see complete output or none.
        if (!text) return {};
        lines.push_back(*text);
    }
    return lines;
}

// Twelve hex digits make 16^12 possible labels. isReachable puts a new one before each host name,
// so a cached DNS answer for an earlier name does not apply.
std::string randomHexLabel()
{
    static constexpr char digits[] = "0123456789abcdef";
    std::random_device device;
    std::uniform_int_distribution<int> pick(0, 15);
    std::string label;
    for (int i = 0; i < 12; ++i) label.push_back(digits[pick(device)]);
    return label;
}

// The network interface's name begins with one of the kinds whose addresses DHCP gives.
bool interfaceTakesDHCP(const std::shared_ptr<corvantis::NetworkInterface>& interface)
{
    if (!interface || !interface->bsdAdapter) return false;
    // Compares beginnings only, so en0 and tap1 match while utun3 does not.
    for (const char* prefix : {"tap", "vtap", "feth", "en"})
        if (interface->bsdAdapter->starts_with(prefix)) return true;
    return false;
}

} // namespace

// Prepares the stored configuration, then runs the check and the start on processStartQueue. The
// state is connecting from the first line on, so every way out has to end the attempt: here
// directly, later through endStart.
void OpenVPNGUIConnection::beginConnection()
{
    setStateWithReason({State::connecting, std::nullopt});

    if (forceDisconnectSet()) {
        // The flag, both states and the reset go into one block on the lock queue. The first
        // disconnected state carries the reason, the second clears it again.
        onLockQueue([&] {
            manuallyDisconnected = true;
            setStateWithReason({State::disconnected, "Script/Parent"});
            setStateWithReason({State::disconnected, std::nullopt});
            resetConnectionState();
        });
        return;
    }

    // The system's proxy goes into the configuration itself.
    if (auto systemProxy = openVPNConfiguration->systemProxy()) {
        // These edits are saved to the stored configuration, unlike those startOpenVPN makes on
        // its copy. A proxy type other than HTTP or SOCKS changes nothing, so nothing is saved.
        bool save = true;
        if (systemProxy->type == "HTTP") {
            if (auto proxy = corvantis::Platform::systemProxy("HTTP")) {
                if (systemProxy->authentication == "auto")
                    openVPNConfiguration->setCommand("http-proxy", {proxy->address, std::to_string(proxy->port), "auto"});
                else
                    openVPNConfiguration->setCommand("http-proxy", {proxy->address, std::to_string(proxy->port), "stdin",
                                                                    systemProxy->authentication});
            } else {
                // If the system has no such proxy now, the command must go, or an address saved by
                // an earlier attempt would still be used.
                openVPNConfiguration->removeCommand("http-proxy");
            }
        } else if (systemProxy->type == "SOCKS") {
            if (auto proxy = corvantis::Platform::systemProxy("SOCKS")) {
                if (systemProxy->authentication == "auto")
                    openVPNConfiguration->setCommand("socks-proxy", {proxy->address, std::to_string(proxy->port), "stdin"});
                else
                    openVPNConfiguration->setCommand("socks-proxy", {proxy->address, std::to_string(proxy->port)});
            } else {
                openVPNConfiguration->removeCommand("socks-proxy");
            }
        } else {
            save = false;
        }
        if (save) openVPNConfiguration->save();
    }

    // Commands that run programs as root or reach outside the tunnel need the helper's consent.
    std::vector<std::string> allowed;
    // Starts at the strict value: without a connection to the helper neither setting is read,
    // nothing is exempt, and any unsafe command stops the attempt.
    bool allowUnsafe = false;
    auto app = ApplicationContext::current();
    if (app && app->tamberlynIPC) {
        allowUnsafe = secureGlobalSetting("AllowUnsafeCommands");
        // Exempts these four script commands only; other unsafe commands still block the start
        // unless AllowUnsafeCommands is on.
        if (secureGlobalSetting("AllowOpenVPNScripts")) allowed = {"up", "down", "route-up", "route-pre-down"};
    }
    if (!allowUnsafe) {
        if (auto unsafe = openVPNConfiguration->findUnsafeCommands(allowed)) {
            const std::string title = platform::localizedString("Error: Unsafe OpenVPN command detected");
            const std::string message = platform::format(
                platform::localizedString(
                    "The connection could not be started as an unsafe OpenVPN command ('%@') is present. Unsafe commands "
                    "are blocked to ensure the security of your computer. Please edit your connection and remove the "
                    "command from under the Advanced tab, or turn on the 'Allow Unsafe OpenVPN commands' option in the "
                    "Advanced Settings area."),
                *unsafe);
            showModalAlert(title, message);
            addLogEntry(LogLevel::error, title);
            endStart("Unsafe Command", true);
            return;
        }
    }

    // Synchronous, so beginConnection returns only after OpenVPN has been started or endStart has
    // been called.
    processStartQueue->sync([&] { checkReachabilityAndStart(); });
}

void OpenVPNGUIConnection::checkReachabilityAndStart()
{
    // Asked again because a disconnect may have been requested since beginConnection looked, for
    // instance while the proxy was read.
    if (forceDisconnectSet()) {
        endStart("Prior Disconnect Request", false);
        return;
    }
    addLogEntry(LogLevel::info, platform::localizedString("Checking reachability status of connection..."));
    if (!isReachable()) {
        addLogEntry(LogLevel::error, platform::localizedString("Connection is not reachable. Disconnecting."));
        // Set before endStart so that the flag is already in place when the attempt ends.
        onLockQueue([&] { reachabilityFailDisconnected = true; });
        endStart("Not Reachable", false);
        return;
    }
    addLogEntry(LogLevel::info, platform::localizedString("Connection is reachable. Starting connection attempt."));

    // Read before OpenVPN starts, because a tunnel that is up may itself have become the default
    // route. A family for which no gateway is found keeps the value it had.
    auto ipv4 = defaultGateway(corvantis::IPAddress::Family::IPv4);
    auto ipv6 = defaultGateway(corvantis::IPAddress::Family::IPv6);
    onLockQueue([&] {
        if (ipv4) ipv4NetGateway = ipv4;
        if (ipv6) ipv6NetGateway = ipv6;
    });

    // From here a successful start leaves the attempt running. On failure startOpenVPN has already
    // logged the cause, so only the ending is left to do.
    if (startOpenVPN()) return;
    endStart("OpenVPN Start Failure", true);
}

bool OpenVPNGUIConnection::isReachable()
{
    std::optional<corvantis::IPAddress> external4, external6;
    bool dhcp = false, autoIPv6 = false, tunnelTakesDHCP = false;
    // Copies the fields together in one block, so the decisions below rest on one consistent set
    // of values. networkInterface is read on trafficQueue instead.
    readAttemptFields([&] {
        external4 = serverExternalIPv4Address;
        external6 = serverExternalIPv6Address;
        dhcp = dhcpEnabled.value_or(false);
        autoIPv6 = autoIPv6Enabled.value_or(false);
    });
    trafficQueue->sync([&] { tunnelTakesDHCP = interfaceTakesDHCP(networkInterface); });
    const bool connected = stateWithReason().state == State::connected;
    // A server address already known decides alone, IPv4 before IPv6; proxies and the server list
    // are then not looked at. The last argument is true only while not connected, with DHCP on and
    // an interface that takes it.
    if (external4) return checkReachability(external4->description(), 4, !connected && dhcp && tunnelTakesDHCP);
    if (external6) return checkReachability(external6->description(), 6, !connected && autoIPv6 && tunnelTakesDHCP);

    // Behind a proxy it is the proxy that must be reachable, not the servers. If the system proxy
    // is configured but the system has none at present, control falls through to the servers.
    if (auto systemProxy = openVPNConfiguration->systemProxy()) {
        if (auto proxy = corvantis::Platform::systemProxy(systemProxy->type)) return checkReachability(proxy->address, 0, false);
    } else if (auto http = openVPNConfiguration->getFirstParameter("http-proxy")) {
        return checkReachability(*http, 0, false);
    } else if (auto socks = openVPNConfiguration->getFirstParameter("socks-proxy")) {
        return checkReachability(*socks, 0, false);
    }

    const auto servers = openVPNConfiguration->servers();
    if (!servers) return false;
    const bool randomHostname = openVPNConfiguration->existsCommand("remote-random-hostname");
    for (const auto& server : *servers) {
        // Checked before every server, so that a requested disconnect does not have to wait for
        // the rest of the list.
        if (forceDisconnectSet()) return false;
        std::string host = server.address;
        // Only names get the random label; put before a literal IP address it would give something
        // that is neither an address nor the server's name.
        if (randomHostname && !corvantis::IPAddress::fromString(host)) host = randomHexLabel() + "." + host;
        // Zero stays for protocols that name no IP version, such as plain udp, and goes to
        // checkReachability as it is. One reachable server is enough.
        int family = 0;
        if (server.proto == "udp6" || server.proto == "tcp6-client") family = 6;
        if (server.proto == "udp4" || server.proto == "tcp4-client") family = 4;
        if (checkReachability(host, family, false)) return true;
    }
    return false;
}

// Gives the one address of the proxy that a host route can be made for. A literal address is
// returned without a reachability test, while a name yields its first reachable address. Empty
// covers both a failed lookup and no reachable address, and startOpenVPN then adds no route.
std::optional<corvantis::IPAddress> OpenVPNGUIConnection::socksProxyRouteAddress(const std::string& host)
{
    if (auto literal = corvantis::IPAddress::fromString(host)) return literal;
    addLogEntry(LogLevel::info, "Resolving SOCKS proxy server address: " + host);
    const auto addresses = resolveHost(host, 2, 30);
    if (!addresses) return std::nullopt;
    for (const auto& address : *addresses)
        if (addressIsReachable(address)) return address;
    return std::nullopt;
}

// Checks the configuration, connects to the helper, edits a copy of the configuration, sends it
// and reads the answer. Returns true only if the helper reports OK; every other way out goes
// through fail, which logs the cause.
bool OpenVPNGUIConnection::startOpenVPN()
{
    auto fail = [&](const std::string& message) {
        addLogEntry(LogLevel::error, message);
        return false;
    };
    if (openVPNConfiguration->vpnProtocol != "openvpn")
        return fail("Could not start connection: Invalid configuration protocol.");
    // Leaving the meta command out is fine; only its presence without a parameter is an error.
    if (auto staticChallenge = openVPNConfiguration->getMetaCommand("static-challenge-password");
        staticChallenge && staticChallenge->empty())
        return fail("Could not start connection: static-challenge-password is missing a parameter.");

    auto app = ApplicationContext::current();
    auto delegate = channelDelegate();
    std::shared_ptr<corvantis::TamberlynIPCConnection> ipc;
    if (app && app->services().helperChannel) ipc = app->services().helperChannel(helperServiceName, delegate, true);
    // Stored before it is tested, so a failed connection replaces the former channel too, and
    // channel() does not go on returning a stale one.
    setChannel(ipc);
    if (!ipc || !ipc->isEstablished()) return fail("Could not start connection: Unable to connect to helper.");
    ipc->setDelegate(delegate);

    static const std::vector<std::string> supportedVersions{"2.6"};
    std::string version = userSetting("OpenVPNVer", "Automatic");
    // Any setting that is not in the list, the default Automatic included, becomes 2.6.
    if (std::find(supportedVersions.begin(), supportedVersions.end(), version) == supportedVersions.end()) version = "2.6";

    if (openVPNConfiguration->existsCommand("ncp-disable")) {
        // Removed from the stored configuration and saved, so the change lasts. It comes before
        // the copy below is made, so the copy lacks the command too.
        openVPNConfiguration->removeCommand("ncp-disable");
        openVPNConfiguration->save();
    }

    // Every later edit is made on a copy for this attempt only.
    auto run = std::make_shared<corvantis::OpenVPNConfiguration>();
    // Writing the configuration out and parsing it again gives an independent object, so the edits
    // to run never reach the saved configuration.
    run->parse(openVPNConfiguration->generateRawConfigurationData());
    const std::string deviceType = run->networkInterfaceType();

    // An automatic delay is dropped for tun, and for tap when neither dhcp nor ipv6 is true. In
    // the remaining cases, such as tap with dhcp true, the command stays in what the helper
    // receives.
    if (run->getFirstParameter("route-delay") == "auto") {
        if (deviceType == "tun")
            run->removeCommand("route-delay");
        else if (deviceType == "tap" && !metaCommandIsTrue(*run, "dhcp") && !metaCommandIsTrue(*run, "ipv6"))
            run->removeCommand("route-delay");
    }
    // The user's setting fills in only where the connection has no tapmode of its own.
    if (deviceType == "tap" && !run->existsMetaCommand("tapmode"))
        run->setMetaCommand("tapmode", {userSetting("TapDriver", "automatic")});
    // An OpenVPN option meant for Windows, so it is left out of what the helper receives.
    run->removeCommand("block-outside-dns");

    const auto route = run->getCommand("route");
    // The size is tested first because both the network and the mask are read. A match only sets
    // the flag and warns; the route itself stays in the configuration.
    if (route && route->size() >= 2 && (*route)[0] == "0.0.0.0" && (*route)[1] == "0.0.0.0") {
        onLockQueue([&] { allowIPv4DefaultRouteOverride = true; });
        addLogEntry(LogLevel::warning,
                    "WARNING: The connection has set the IPv4 default route (0.0.0.0/0). This can result incorrectly "
                    "routed network traffic or dropped VPN connections. Please use 'redirect-gateway' instead.");
    } else if (run->getFirstParameter("route-ipv6") == "::/0") {
        onLockQueue([&] { allowIPv6DefaultRouteOverride = true; });
        addLogEntry(LogLevel::warning,
                    "WARNING: The connection has set the IPv6 default route (::/0). This can result incorrectly routed "
                    "network traffic or dropped VPN connections. Please use 'redirect-gateway ipv6' instead.");
    }

    // On unless the value is exactly false; a missing meta command compares unequal and so leaves
    // it on.
    if (run->getFirstParameterOfMetaCommand("socks-proxy-external-route") != "false") {
        auto socks = run->getCommand("socks-proxy");
        if (socks && !socks->empty()) {
            const std::string host = (*socks)[0];
            auto address = socksProxyRouteAddress(host);
            // The route sends traffic for the proxy through the gateway outside the VPN. Otherwise
            // a default route through the tunnel would also catch the connection that carries the
            // tunnel. Loopback and link-local proxies are not reached through a gateway, so they
            // get none.
            if (address && !address->isLocalhost() && !address->isLinkLocal()) {
                const std::string text = address->description();
                addLogEntry(LogLevel::info, "Adding external route for SOCKS proxy server: " + text);
                if (address->family() == corvantis::IPAddress::Family::IPv4)
                    run->addCommand("route", {text, "255.255.255.255", "net_gateway"});
                else
                    run->addCommand("route-ipv6", {text + "/128", "net_gateway"});
                // A host name is replaced by the address just routed, because a second lookup by
                // OpenVPN could return one that the route does not cover. Working on a copy of the
                // parameters keeps the port and anything after it.
                if (text != host) {
                    auto parameters = *socks;
                    parameters[0] = text;
                    run->setCommand("socks-proxy", parameters);
                }
            }
        }
    }

    if (!run->existsCommand("auth-user-pass")) {
        if (auto username = run->getFirstParameterOfMetaCommand("openvpnas-username")) {
            onLockQueue([&] { openvpnASWebAuthUsername = username; });
            // Without a parameter, auth-user-pass makes OpenVPN ask for the credentials instead of
            // reading them from a file. This applies only if the configuration lacks the command
            // and names an openvpnas-username.
            run->addCommand("auth-user-pass", corvantis::ParameterValues{});
        }
    }

    platform::PropertyList::Dictionary files;
    // The files come from the stored configuration, while the configuration text sent below comes
    // from the edited copy.
    for (const auto& [name, contents] : openVPNConfiguration->referencedFilesBase64())
        files.emplace(name, platform::PropertyList(contents));
    const auto folder = openVPNConfiguration->parentDirectoryURL();
    const corvantis::IPCDictionary content{
        {"configuration", platform::PropertyList(run->generateRawConfigurationData())},
        {"configDir", platform::PropertyList(folder ? folder->string() : std::string())},
        {"fileData", platform::PropertyList(std::move(files))},
        {"version", platform::PropertyList(version)},
        {"guiVersion", platform::PropertyList(guiVersion())},
    };

    // Fetched again because the channel may have gone while the proxy's name was being resolved.
    // The local pointer keeps it alive during the wait for the reply.
    auto current = channel();
    if (!current) return fail("Could not start connection: No reply data from helper.");
    // A helper that never answers must not hold the attempt for ever.
    const auto reply = current->send("startOpenVPN", content, true, helperReplyTimeout);
    if (!reply) return fail("Could not start connection: No reply data from helper.");

    const auto lines = outputLines(*reply);
    // The output is processed before the status is judged, so OpenVPN's messages are handled
    // whether or not the start succeeded. The block is synchronous and can therefore use the local
    // lines by reference.
    lockQueue->sync([&] {
        for (const auto& line : lines) {
            const std::string text = withoutLineEnds(line);
            if (text.empty() || text == "Use --help for more information.") continue;
            processTaskOutput(text);
        }
    });
    auto status = reply->find("status");
    // A missing status, one that is not a string, or any text but OK counts as failure.
    if (status != reply->end() && status->second.asString() && *status->second.asString() == "OK") return true;
    // On failure the same lines are logged as errors as well, ahead of the general message, so the
    // log shows what OpenVPN said.
    for (const auto& line : lines) {
        const std::string text = withoutLineEnds(line);
        if (!text.empty()) addLogEntry(LogLevel::error, text);
    }
    return fail("Could not start connection: Status failure.");
}

} // namespace tamberlyn
