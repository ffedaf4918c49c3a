// OpenVPN's states moving the connection's own, and the settings the connection registers once
// the tunnel is up, with the DNS settings that would make lookups fail or leave the tunnel.
#include "Tamberlyn/OpenVPN/OpenVPNGUIConnection.hpp"
#include "Tamberlyn/Shell/SupportSite.hpp"

#include "CorvantisCore/Core/DispatchHelpers.hpp"
#include "CorvantisCore/IP/IPRoutingTable.hpp"
#include "CorvantisCore/Sockets/TamberlynIPCConnection.hpp"
#include "CorvantisCrypto/Certificates/Certificate.hpp"
#include "Tamberlyn/Connections/DNSSupport.hpp"
#include "Tamberlyn/Connections/VPNConnectionManager.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/LocalizedString.hpp"

#include <cctype>

namespace tamberlyn {

namespace {

// Lower-cases the whole text and then raises the first letter, so "full", "FULL" and "fUlL" all
// become "Full". applyConnectedSettings relies on this to compare the DNS mode with three fixed
// spellings.
std::string capitalized(std::string text)
{
    // The cast to unsigned char matters: std::tolower has undefined behaviour for a negative char,
    // which a non-ASCII byte can be.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Empty text has no first character to raise and comes back empty.
    if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
}

// Turns each item into text with the given function and puts ", " between them: items a and b give
// "a, b", and an empty list gives an empty string. The separator depends on whether anything has
// been written yet, so text must return a std::string for the + to join.
template <class T, class F>
std::string joined(const std::vector<T>& items, F text)
{
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ", ") + text(item);
    return out;
}

} // namespace

// Each state OpenVPN reports goes through three independent steps: the state's own action, the
// private-key failure check, and the closing of a web login that is no longer needed. One report
// can trigger more than one of them; a RECONNECTING caused by a wrong key password first ends the
// connection and then also shows the alert.
void OpenVPNGUIConnection::processStateChange(const std::string& state, const std::optional<std::string>& description,
                                              const std::optional<std::string>& localAddress)
{
    if (state == "CONNECTED") {
        // The flag is raised here and not lowered when the address is missing, so an earlier true
        // survives a report without an address.
        if (localAddress && !localAddress->empty()) ipv4AssignedByServer = true;
        // The adapter name stays empty while there is no interface, and both the log lines and the
        // request to the helper need it.
        const std::optional<std::string> interfaceName = networkInterface ? networkInterface->bsdAdapter : std::nullopt;
        const bool tap = openVPNConfiguration->networkInterfaceType() == "tap";
        bool disableDHCP = false;
        bool disableAutoIPv6 = false;
        corvantis::IPCDictionary ipSettings;
        // The setting is a Bool: stored as "1" or "0"; on unless it says off.
        const std::string autoDisable = userSetting("AutoDisableDHCP", "1");
        const bool autoDisableDHCP = autoDisable != "0" && autoDisable != "false" && autoDisable != "NO";
        // DHCP is turned off when the server itself handed out the IPv4 address of a tap device
        // that was set to use DHCP. All four conditions must hold; a missing dhcp meta command
        // does not equal "true" and so leaves DHCP alone.
        if (ipv4AssignedByServer.value_or(false) && autoDisableDHCP && tap &&
            openVPNConfiguration->getFirstParameterOfMetaCommand("dhcp") == "true") {
            // Clearing this flag also changes registerConnectedInterface, which then registers at
            // once and does not wait for a DHCP lease.
            dhcpEnabled = false;
            if (interfaceName) addLogEntry(LogLevel::info, "Disabling DHCP on interface " + *interfaceName + " (not required)");
            disableDHCP = true;
        }
        // The IPv6 counterpart does not look at the AutoDisableDHCP setting. It needs the address
        // itself, because the helper is given the address and prefix along with the request.
        if (interfaceName && ipv6AssignedByServer.value_or(false) && ipv6Address && tap) {
            autoIPv6Enabled = false;
            ipSettings["IPv6Address"] = platform::PropertyList(ipv6Address->address());
            // Without a prefix the address is sent as a /128, which covers that single address and
            // no neighbours.
            ipSettings["IPv6Prefix"] = platform::PropertyList(static_cast<std::int64_t>(ipv6Address->prefix().value_or(128)));
            addLogEntry(LogLevel::info, "Disabling Automatic IPv6 on interface " + *interfaceName + " (not required)");
            disableAutoIPv6 = true;
        }
        // One request carries both switches, so a tap device that loses only automatic IPv6 sends
        // disableDHCP as false and disableAutoIPv6 as true.
        if ((disableDHCP || disableAutoIPv6) && channel() && interfaceName)
            sendDisableDHCP({{"disableDHCP", platform::PropertyList(disableDHCP)},
                             {"disableAutoIPv6", platform::PropertyList(disableAutoIPv6)},
                             {"ipSettings", platform::PropertyList(std::move(ipSettings))},
                             {"interface", platform::PropertyList(*interfaceName)}});
        // Runs after the DHCP decisions above and ends by moving the connection to connected.
        applyConnectedSettings();
    } else if (state == "ASSIGN_IP") {
        // This releases the delay only if the addresses the configuration waits for are already
        // known. Otherwise the TAP address checks call it again once an address arrives.
        releaseRouteDelay();
    } else if (state == "RECONNECTING") {
        setStateWithReason({State::connecting, std::nullopt});
        // Looks for the phrase anywhere in the description, so extra text around "auth-failure"
        // still counts, while a missing description gives false.
        const bool keepEndpoint = description && description->find("auth-failure") != std::string::npos;
        endConnection(false, "OpenVPN Reconnect", keepEndpoint);
    } else if (state == "AUTH") {
        setStateWithReason({State::authenticating, std::nullopt});
        // The acknowledgement text is the first parameter of the meta command. The prompt is
        // skipped if the command is absent or has no parameters, or if the delegate that would
        // show it is gone.
        if (auto acknowledge = openVPNConfiguration->getMetaCommand("static-challenge-acknowledge");
            acknowledge && !acknowledge->empty() && delegate.lock())
            showAcknowledgementPrompt("", (*acknowledge)[0]);
    }

    // Here the description must match exactly, unlike the search for "auth-failure" above. The
    // processedPrivateKeyError flag keeps a failure that was already dealt with from raising a
    // second alert.
    if ((state == "RECONNECTING" || state == "EXITING") && description == "private-key-password-failure" &&
        !processedPrivateKeyError.value_or(false)) {
        const std::string message =
            usedKeychainLogin.value_or(false)
                ? platform::localizedString("OpenVPN Verification Failed using the details in your keyring. Your "
                                            "keyring for this connection has been reset. Please reconnect to try again.")
                : platform::localizedString("OpenVPN Verification Failed. Please reconnect to try again.");
        // The stored password is removed before the disconnect, so the next attempt does not pick
        // up the same wrong one.
        deletePassword("Private Key");
        showModalAlert(platform::localizedString("Verification Failed"), message);
        disconnect(true, "Private Key Failure");
    }

    // The web login stays open during AUTH_PENDING, AUTH and GET_CONFIG, where it may still be in
    // use. It also stays open in any other state while a challenge is being processed and an AWS
    // SAML challenge instance exists; with just one of the two, it is closed.
    if (state != "AUTH_PENDING" && state != "AUTH" && state != "GET_CONFIG" &&
        (!processingChallenge.value_or(false) || !awsSAMLChallengeInstance)) {
        // A weak pointer goes to the main queue, so the queued block neither prolongs the
        // connection's life nor touches it once it is gone.
        std::weak_ptr<OpenVPNGUIConnection> weak = std::static_pointer_cast<OpenVPNGUIConnection>(shared_from_this());
        platform::DispatchQueue::main()->async([weak] {
            if (auto connection = weak.lock()) connection->endWebAuthenticationSession();
        });
    }
}

// Gathers everything the connected state depends on in a fixed order: addresses, the merged
// configuration, DNS, the server's scripts, the login's cleanup. The state changes last, so
// whoever reacts to connected finds these fields filled in.
void OpenVPNGUIConnection::applyConnectedSettings()
{
    // The interface is asked only for a family that has no address yet; an address already known
    // is not overwritten.
    if ((!ipv4Address || !ipv6Address) && networkInterface) {
        networkInterface->refresh();
        if (!ipv4Address) ipv4Address = networkInterface->ipv4Address();
        // The kernel's own link-local address of the device is not the tunnel's.
        if (!ipv6Address)
            for (const auto& address : networkInterface->ipv6Addresses())
                if (!address.isLinkLocal()) {
                    ipv6Address = address;
                    break;
                }
    }
    // Pushed options are merged into a copy, so openVPNConfiguration keeps the profile's own
    // settings and a later attempt does not start with this server's options.
    auto combined = corvantis::OpenVPNConfiguration::fromCopy(*openVPNConfiguration);
    combined->addPushedConfiguration(*pushedCommands);

    proxyServers = combined->proxyServers();
    const auto allTraffic = combined->allTraffic();
    allIPv4Traffic = allTraffic.ipv4;
    allIPv6Traffic = allTraffic.ipv6;

    const std::string modeText = capitalized(combined->dnsMode().value_or(""));
    // Without an explicit mode, DNS follows the routing: full if the tunnel takes all traffic of
    // either family, split otherwise. A mode text other than Full, Split or Off also leaves this
    // default in place.
    DNSMode mode = allIPv4Traffic || allIPv6Traffic ? DNSMode::full : DNSMode::split;
    if (modeText == "Full")
        mode = DNSMode::full;
    else if (modeText == "Split")
        mode = DNSMode::split;
    else if (modeText == "Off")
        mode = DNSMode::off;
    dnsMode = mode;
    // With DNS off, the server, WINS and domain lists are not taken from the configuration.
    if (mode != DNSMode::off) {
        dnsServers = combined->dnsServers();
        winsServers = combined->winsServers();
        dnsSearchDomains = combined->dnsDomains();
    }
    addLogEntry(LogLevel::info, "DNS mode set to " + rawValue(mode));
    // Must follow the assignments above, since it reads dnsMode, dnsServers and dnsSearchDomains.
    checkDNSSettings();
    processAccessServerEchoData();
    runAccessServerScript("connect");
    // The call waits for the main thread to finish, which is why the block can capture by
    // reference.
    corvantis::syncOnMain([&] {
        endWebAuthenticationSession();
        // The login is done with: the reused prompt forgets the typed password.
        if (prompts) prompts->attemptEnded(*this);
    });
    authFailIgnored = false;
    setStateWithReason({State::connected, std::nullopt});
}

// Writes the DNS settings to the log along with warnings about combinations likely to break
// lookups. It changes no setting and does not stop the connection.
void OpenVPNGUIConnection::checkDNSSettings()
{
    // Without a mode, or with DNS off, there is nothing to check.
    if (!dnsMode || *dnsMode == DNSMode::off) return;
    const auto servers = dnsServers.value_or(std::vector<corvantis::IPAddress>{});
    const auto domains = dnsSearchDomains.value_or(std::vector<std::string>{});
    if (!servers.empty())
        addLogEntry(LogLevel::info, "DNS Server/s: " + joined(servers, [](const auto& a) { return a.description(); }));
    if (!domains.empty()) addLogEntry(LogLevel::info, "DNS Domains/s: " + joined(domains, [](const auto& d) { return d; }));
    // In full mode the VPN is meant to answer every lookup, so an empty server list is worth a
    // warning.
    if (*dnsMode == DNSMode::full && servers.empty())
        addLogEntry(LogLevel::warning,
                    "WARNING: Full DNS is being used however no DNS servers are present. This will likely cause DNS "
                    "resolution attempts to fail. Set a DNS server or change the DNS mode to resolve this warning.");
    // Both the route check and the domain check compare against this adapter and stay silent if it
    // is unknown.
    const std::optional<std::string> own = networkInterface ? networkInterface->bsdAdapter : std::nullopt;
    for (const auto& server : servers) {
        // Asks which interface the system would use to reach the server. A server with no route
        // gives no warning, because there is no other interface to name.
        const auto routed = routeInterfaceName(server);
        if (routed && own && *routed != *own)
            addLogEntry(LogLevel::warning, "WARNING: The DNS server " + server.description() +
                                               " is not routed through the VPN connection. DNS lookups to this server "
                                               "may travel over a different network interface (" +
                                               *routed + ").");
    }
    // Split DNS sends lookups to the VPN's servers by domain, so without domains nothing selects
    // those servers.
    if (*dnsMode == DNSMode::split && domains.empty())
        addLogEntry(LogLevel::warning,
                    std::string("WARNING: Split DNS is being used however no DNS domains are present. The DNS server/s "
                                "for this connection may not be used. For more information please see: ") +
                        tamberlyn::supportSite +
                        "/support/kb/article/warning-split-dns-is-being-used-however-no-dns-domains-are-present/");
    // Matches "local" itself and names such as "office.local", but not "mylocal", which has no dot
    // before the word.
    if (std::any_of(domains.begin(), domains.end(),
                    [](const std::string& d) { return d == "local" || d.ends_with(".local"); }))
        addLogEntry(LogLevel::warning,
                    "WARNING: A .local domain is present in the DNS domain list. The .local domain is reserved for "
                    "mDNS. Using it as a DNS domain may cause DNS resolution attempts to fail or unexpected DNS "
                    "behaviour.");
    if (*dnsMode == DNSMode::split && own) {
        const auto inUse = searchDomainsByInterface();
        for (const auto& domain : domains) {
            // The lookup compares the domain's exact text. An entry that belongs to this
            // connection's own adapter is not a conflict.
            auto found = inUse.find(domain);
            if (found != inUse.end() && found->second != *own)
                addLogEntry(LogLevel::warning, "WARNING: The DNS domain " + domain + " is already in use by interface " +
                                                   found->second +
                                                   ". DNS resolution attempts for this domain may not use the VPN DNS "
                                                   "server/s or fail to resolve.");
        }
    }
}

// --- seams -------------------------------------------------------------------------------------

// The manager waits until the main thread has shown the prompt, not for the answer, which its
// buttons give later through sendNeedOK.
void OpenVPNGUIConnection::showAcknowledgementPrompt(const std::string& type, const std::string& message)
{
    // Nothing is shown if the delegate is gone or is not a VPNConnectionManager.
    if (auto manager = std::dynamic_pointer_cast<VPNConnectionManager>(delegate.lock()))
        manager->showAcknowledgementPrompt(type, message, shared_from_this());
}

bool OpenVPNGUIConnection::serverCertificateTrusted(const corvantis::crypto::Certificate& certificate,
                                                    const std::string& host)
{
    // Every result other than trusted counts as a refusal.
    return certificate.evaluateServerTrust(host, true, "Tamberlyn") ==
           corvantis::crypto::Certificate::CertificateTrustState::trusted;
}

std::optional<std::string> OpenVPNGUIConnection::routeInterfaceName(const corvantis::IPAddress& address) const
{
    // No route gives nothing, which checkDNSSettings treats as no reason to warn.
    if (auto route = corvantis::IPRoutingTable::route(address, false, true)) return route->interface();
    return std::nullopt;
}

std::map<std::string, std::string> OpenVPNGUIConnection::searchDomainsByInterface() const
{
    return DNSSupport::shared().interfacesBySearchDomain();
}

void OpenVPNGUIConnection::notifyDNSSupportDisconnected()
{
    DNSSupport::shared().connectionDisconnected(shared_from_this());
}

void OpenVPNGUIConnection::sendDisableDHCP(const corvantis::IPCDictionary& content)
{
    // The channel is fetched once and kept in a local, so the pointer that was tested is the one
    // used for sending.
    auto current = channel();
    if (!current) return;
    // The helper's reply is not examined; a helper that never answers must not hold the queue.
    if (!current->send("disableDHCPAndAutoIPv6", content, true, dhcpHelperTimeout))
        addLogEntry(LogLevel::info, "The helper did not answer the request to turn DHCP off in " +
                                        std::to_string(dhcpHelperTimeout) + " seconds.");
}

} // namespace tamberlyn
