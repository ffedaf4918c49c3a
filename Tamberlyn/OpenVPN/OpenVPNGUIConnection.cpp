/*
 * Holds the state of one OpenVPN connection attempt, answers the base class's questions about
 * servers, proxies and retries from the configuration, and offers the attempt's steps access to
 * alerts, settings and routes. connectionProcessing() begins an attempt; endStart() ends a failed
 * one on lockQueue by setting the disconnected state and then clearing the attempt's fields. The
 * channel pointer has a mutex of its own, so reading it does not wait for lockQueue. Calls
 * arriving over the channel pass through a delegate that knows the connection only weakly.
 */
#include "Tamberlyn/OpenVPN/OpenVPNGUIConnection.hpp"
#include "Tamberlyn/OpenVPN/WatchguardURLSessionDelegate.hpp"

#include "CorvantisCore/Core/DispatchHelpers.hpp"
#include "CorvantisCore/Core/Platform.hpp"
#include "CorvantisCore/IP/IPRoutingTable.hpp"
#include "CorvantisCore/Sockets/TamberlynIPCConnection.hpp"
#include "Tamberlyn/Shell/Application.hpp"
#include "Tamberlyn/Shell/ApplicationContext.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/DispatchWorkItem.hpp"
#include "platform/dispatch/Task.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/ui/Alert.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <random>

namespace tamberlyn {

namespace {

// Passes the channel's calls on while the connection lives; the channel holds its delegate
// strongly, the connection holds the channel.
class ChannelDelegate : public corvantis::TamberlynIPCDelegate {
public:
    explicit ChannelDelegate(std::weak_ptr<OpenVPNGUIConnection> connection) : connection_(std::move(connection)) {}
    bool validateCommand(const std::string& command, const corvantis::IPCDictionary& data) override
    {
        auto connection = connection_.lock();
        return connection ? connection->validateCommand(command, data) : true;
    }
    std::optional<corvantis::IPCDictionary> processCommand(const std::string& command, const corvantis::IPCDictionary& data,
                                                           const std::shared_ptr<corvantis::TamberlynIPCConnection>& sender) override
    {
        // The locked pointer keeps the connection alive for the length of the call. Once it is
        // gone, commands get no answer.
        if (auto connection = connection_.lock()) return connection->processCommand(command, data, sender);
        return std::nullopt;
    }
    void clientConnected(const std::shared_ptr<corvantis::TamberlynIPCConnection>& channel) override
    {
        if (auto connection = connection_.lock()) connection->clientConnected(channel);
    }
    void clientDisconnected(const std::shared_ptr<corvantis::TamberlynIPCConnection>& channel) override
    {
        if (auto connection = connection_.lock()) connection->clientDisconnected(channel);
    }

private:
    std::weak_ptr<OpenVPNGUIConnection> connection_;
};

// "+5" and "5" read as 5; "-0" as 0; anything else that is not a whole number in range: none.
std::optional<std::int64_t> signedDecimal(std::string_view text)
{
    bool negative = false;
    // The sign is taken off by hand because std::from_chars does not accept a leading plus.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Reached with nothing left for empty text and for a lone sign.
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The error covers text without digits and values too large; the end check covers trailing
    // text, so "80a" gives none instead of 80.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return negative ? -value : value;
}

} // namespace

// The base class is initialised first and gets a copy of the pointer, and the move into
// openVPNConfiguration follows. Both then refer to the same configuration object.
OpenVPNGUIConnection::OpenVPNGUIConnection(std::string uid, std::shared_ptr<corvantis::OpenVPNConfiguration> configuration,
                                           std::weak_ptr<VPNGUIConnectionDelegate> delegate)
    : VPNGUIConnection(std::move(uid), configuration, std::move(delegate)),
      openVPNConfiguration(std::move(configuration)),
      lockQueue(platform::DispatchQueue::create(lockQueueLabel)),
      processStartQueue(platform::DispatchQueue::create(processStartQueueLabel)),
      watchguardURLSessionDelegate(std::make_shared<WatchguardURLSessionDelegate>())
{
    vpnProtocol = "openvpn";
    vpnProtocolDisplayName = "OpenVPN";
}

OpenVPNGUIConnection::~OpenVPNGUIConnection() = default;

// --- reset -------------------------------------------------------------------------------------

void OpenVPNGUIConnection::resetConnectionState()
{
    VPNGUIConnection::resetConnectionState();
    // Releasing the channel closes it, so that the helper ends whatever it still runs for it.
    std::shared_ptr<corvantis::TamberlynIPCConnection> released;
    {
        // The pointer is taken out under the mutex, but disconnect() runs after it is released. A
        // callback from there that asks for channel() would otherwise wait for a mutex this thread
        // holds.
        std::lock_guard lock(channelMutex_);
        released = std::exchange(connectionIPC, nullptr);
    }
    if (released) released->disconnect();

    openVPNPid.reset();
    ipv4NetGateway.reset();
    ipv6NetGateway.reset();
    addedIPv4Routes = std::vector<corvantis::IPRoute>{};
    addedIPv6Routes = std::vector<corvantis::IPRoute>{};
    ipv4AssignedByServer = false;
    ipv6AssignedByServer = false;
    ipv6DHCPAssigned = false;
    authRefPassword = std::map<std::string, std::string>{};
    authRefsWithStaticChallenge = std::map<std::string, std::string>{};
    authRefsEchoingStaticChallenge.clear();
    processingChallenge = false;
    openLoginRequest.reset();
    pendingChallengeUsername.reset();
    openvpnASEchoPullData = std::map<std::string, std::string>{};
    openvpnASConnectScript.reset();
    openvpnASDisconnectScript.reset();
    openvpnASEnvVariables = std::map<std::string, std::string>{};
    openvpnASWebAuthUsername.reset();
    dhcpEnabled = false;
    autoIPv6Enabled = false;
    usedKeychainLogin = false;
    processedPrivateKeyError = false;
    authFailIgnored = false;
    negotiateCipherError.reset();
    startFailureReason.reset();
    previousOutputLine.clear();
    // Cancelled before the pointer is dropped, because afterwards nothing here could reach the
    // thread to stop it. The same holds for the IPv6 one below.
    if (tapDHCPAddressThread) tapDHCPAddressThread->cancel();
    tapDHCPAddressThread.reset();
    if (tapAutoIPv6AddressThread) tapAutoIPv6AddressThread->cancel();
    tapAutoIPv6AddressThread.reset();
    seenPKCS11Refs = std::vector<std::string>{};
    systemIdentity.reset();
    lladdrAction = false;
    pkcs11DeviceCount = 0;
    pkcs11Certificates = std::vector<std::shared_ptr<PKCS11ID>>{};
    // Held weakly, so an item that is already gone gives null and there is nothing to cancel. A
    // release still waiting must not reach the next attempt.
    if (auto item = pendingHoldRelease.lock()) item->cancel();
    pendingHoldRelease.reset();
    // A new object instead of a cleared one: whoever still holds the old pointer keeps the old
    // attempt's commands unchanged.
    pushedCommands = std::make_shared<corvantis::OpenVPNConfiguration>();
    serverCertificate.reset();
    trustedServerCertificate.reset();
    trustedServerCertificateHost.reset();
    pendingRemoteEndpoint.reset();
    awsSAMLChallengeInstance.reset();
    securityKeyStateId.reset();
    tokenLogins.reset();
}

// --- base-class overrides ------------------------------------------------------------------

std::shared_ptr<corvantis::VPNConfiguration> OpenVPNGUIConnection::vpnConfiguration() const
{
    return openVPNConfiguration;
}

std::optional<std::string> OpenVPNGUIConnection::configuredServer() const
{
    if (auto server = openVPNConfiguration->server()) return server->address;
    return std::nullopt;
}

std::optional<std::string> OpenVPNGUIConnection::configuredProxy() const
{
    // A system proxy setting takes precedence. If the system has no such proxy the answer is none,
    // and http-proxy or socks-proxy are not tried in its place.
    if (auto systemProxy = openVPNConfiguration->systemProxy()) {
        if (auto proxy = corvantis::Platform::systemProxy(systemProxy->type)) return proxy->address;
        return std::nullopt;
    }
    if (auto host = openVPNConfiguration->getFirstParameter("http-proxy")) return host;
    return openVPNConfiguration->getFirstParameter("socks-proxy");
}

std::vector<std::shared_ptr<VPNGUIConnection::Endpoint>> OpenVPNGUIConnection::configuredEndpoints() const
{
    std::vector<std::shared_ptr<Endpoint>> endpoints;
    const auto servers = openVPNConfiguration->servers();
    if (!servers) return endpoints;
    // A negative port becomes 0 before the cast; -1 cast directly would turn into
    // 18446744073709551615.
    for (const auto& server : *servers)
        endpoints.push_back(std::make_shared<Endpoint>(server.address, server.proto,
                                                       static_cast<std::uint64_t>(std::max<std::int64_t>(server.port, 0))));
    // The order is drawn anew in each call, so two calls can return the same servers in different
    // orders.
    if (openVPNConfiguration->existsCommand("remote-random")) {
        std::random_device seed;
        std::mt19937_64 generator(seed());
        std::shuffle(endpoints.begin(), endpoints.end(), generator);
    }
    if (auto forced = openVPNConfiguration->getFirstParameter("proto-force")) {
        std::string transport = *forced;
        // A client's TCP transport carries the suffix: "tcp" has to become "tcp-client" to match.
        // Other values, such as "udp", are compared as written.
        if (transport == "tcp" || transport == "tcp4" || transport == "tcp6") transport += "-client";
        // Only exact matches stay, in the order they had. If none matches, the list is empty.
        std::erase_if(endpoints, [&](const auto& endpoint) { return endpoint->transport != transport; });
    }
    return endpoints;
}

std::int64_t OpenVPNGUIConnection::connectRetryMax() const
{
    // Gives 0 for a value that is missing, malformed, negative or too large: "+5" reads as 5,
    // while "-5" and "5x" read as 0.
    auto text = openVPNConfiguration->getFirstParameter("connect-retry-max");
    if (!text || text->empty()) return 0;
    std::string_view digits = *text;
    const bool negative = digits.front() == '-';
    if (digits.front() == '+' || negative) digits.remove_prefix(1);
    // Requiring digits after the one sign removed also rejects a second sign, as in "+-5".
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return 0;
    // Parsed unsigned, 9223372036854775808 is still read without an error, so the signed limit is
    // checked here before the cast.
    if (negative || value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
    return static_cast<std::int64_t>(value);
}

bool OpenVPNGUIConnection::persistRemoteIP() const
{
    return openVPNConfiguration->existsCommand("persist-remote-ip");
}

bool OpenVPNGUIConnection::remoteRandomHostname() const
{
    return openVPNConfiguration->existsCommand("remote-random-hostname");
}

void OpenVPNGUIConnection::connectionProcessing()
{
    beginConnection();
}


// --- proxies -------------------------------------------------------------------------------

std::optional<OpenVPNGUIConnection::ProxyServer> OpenVPNGUIConnection::proxyServer(const std::string& command) const
{
    const auto parameters = openVPNConfiguration->getCommand(command);
    // A command without a host counts as no proxy.
    if (!parameters || parameters->empty()) return std::nullopt;
    // OpenVPN's own defaults: SOCKS proxies listen on 1080.
    const std::int64_t fallback = command == "socks-proxy" ? 1080 : 8080;
    std::int64_t port = fallback;
    // The fallback stays for a port that is missing, not a number or below 1: "socks-proxy host 0"
    // gives 1080.
    if (parameters->size() > 1)
        if (auto value = signedDecimal((*parameters)[1]); value && *value >= 1) port = *value;
    return ProxyServer{(*parameters)[0], port};
}

// --- the channel -------------------------------------------------------------------------------

std::shared_ptr<corvantis::TamberlynIPCConnection> OpenVPNGUIConnection::channel() const
{
    // The returned copy keeps the channel object alive for the caller, even if
    // resetConnectionState() drops the member right afterwards.
    std::lock_guard lock(channelMutex_);
    return connectionIPC;
}

std::shared_ptr<corvantis::TamberlynIPCDelegate> OpenVPNGUIConnection::channelDelegate()
{
    // shared_from_this() needs a connection already owned by a shared_ptr, so this cannot be
    // called from the constructor.
    return std::make_shared<ChannelDelegate>(std::static_pointer_cast<OpenVPNGUIConnection>(shared_from_this()));
}

void OpenVPNGUIConnection::setChannel(std::shared_ptr<corvantis::TamberlynIPCConnection> channel)
{
    std::lock_guard lock(channelMutex_);
    connectionIPC = std::move(channel);
}

// --- steps written elsewhere -----------------------------------------------------------------


void OpenVPNGUIConnection::reportStartFailure(const std::string& reason)
{
    // Without prompts the failure is not shown.
    if (prompts) prompts->showStartFailure(shared_from_this(), name(), reason);
}

void OpenVPNGUIConnection::endWebAuthenticationSession()
{
    // The member is emptied before close(), so a call that comes back here during the closing
    // finds no session and does not close it twice.
    if (auto session = std::exchange(webAuthenticationSession, nullptr)) session->close();
}

// --- seams -------------------------------------------------------------------------------------

void OpenVPNGUIConnection::showModalAlert(const std::string& title, const std::string& message)
{
    // Blocks the caller until the alert is dismissed, which is why the block may capture the
    // arguments by reference. The main thread must not be waiting for the caller meanwhile.
    corvantis::syncOnMain([&] {
        platform::Alert alert;
        alert.setMessageText(title);
        alert.setInformativeText(message);
        alert.runModal();
    });
}

OpenVPNGUIConnection::AlertAnswer OpenVPNGUIConnection::showModalAlert(const std::string& title,
                                                                       const std::string& message,
                                                                       const std::vector<std::string>& buttons,
                                                                       const std::optional<std::string>& checkBoxText)
{
    AlertAnswer answer;
    corvantis::syncOnMain([&] {
        platform::Alert alert;
        alert.setMessageText(title);
        alert.setInformativeText(message);
        // The order of adding decides the answer: the first title gives index 0, the second 1.
        for (const auto& button : buttons) alert.addButtonWithTitle(button);
        if (checkBoxText) {
            alert.setShowsSuppressionButton(true);
            alert.suppressionButton()->setTitle(*checkBoxText);
        }
        // Brings the application forward, so that the alert does not open behind another
        // application's windows.
        platform::Application::shared().activateIgnoringOtherApps(true);
        const long response = alert.runModal();
        // A response below the first button's value, as when the modal session is aborted, leaves
        // the default answer in place.
        if (response >= platform::ModalResponse::alertFirstButtonReturn)
            answer.button = static_cast<std::size_t>(response - platform::ModalResponse::alertFirstButtonReturn);
        // The button's state is read only if a check box was asked for; otherwise checked is
        // false.
        answer.checked = checkBoxText && alert.suppressionButton()->state() == platform::ControlState::on;
    });
    return answer;
}


// Asks the helper over the application's channel, not this connection's own, and waits for the
// reply up to helperReplyTimeout. No channel, no reply or an unfit one counts as false, so callers
// cannot tell a setting that is off from one that could not be read.
bool OpenVPNGUIConnection::secureGlobalSetting(const std::string& name)
{
    auto app = ApplicationContext::current();
    auto channel = app ? app->tamberlynIPC : nullptr;
    if (!channel) return false;
    auto reply = channel->send("getSecureGlobalSetting", corvantis::IPCDictionary{{"setting", platform::PropertyList(name)}},
                               true, helperReplyTimeout);
    if (!reply) return false;
    auto status = reply->find("status");
    // The status must be there, be a string and say "OK" before the setting is looked at.
    if (status == reply->end() || !status->second.asString() || *status->second.asString() != "OK") return false;
    auto setting = reply->find("setting");
    // Only a single value can be a switch; one that does not convert to a boolean gives false
    // below.
    if (setting == reply->end() || setting->second.isDictionary() || setting->second.isArray()) return false;
    return setting->second.boolValue().value_or(false);
}

std::string OpenVPNGUIConnection::userSetting(const std::string& key, const std::string& fallback) const
{
    return platform::UserDefaults::standard().stringForKey(key).value_or(fallback);
}

bool OpenVPNGUIConnection::addressIsReachable(const corvantis::IPAddress& address) const
{
    return corvantis::reachableStatus(address, std::nullopt, false).isReachable;
}

std::optional<corvantis::IPAddress> OpenVPNGUIConnection::defaultGateway(corvantis::IPAddress::Family family) const
{
    if (auto route = corvantis::IPRoutingTable::defaultRoute(family, std::nullopt)) return route->gateway();
    return std::nullopt;
}

std::string OpenVPNGUIConnection::guiVersion() const
{
    // Joined by underscores: name Tamberlyn, short version 1.2 and bundle version 34 give
    // "Tamberlyn_1.2_34". Without a bundle name the result has no versions.
    const auto* name = platform::Bundle::main().objectForInfoDictionaryKey("CFBundleName");
    if (!name || !name->asString()) return "Tamberlyn";
    return *name->asString() + "_" + Application::shortVersion() + "_" + Application::bundleVersion();
}

void OpenVPNGUIConnection::onLockQueue(const std::function<void()>& work)
{
    // Work that is already on the queue runs in place. Waiting with sync() on the serial queue one
    // is running on would never return.
    if (platform::DispatchQueue::current() == lockQueue)
        work();
    else
        lockQueue->sync(work);
}

void OpenVPNGUIConnection::readAttemptFields(const std::function<void()>& read)
{
    // The end of an attempt holds lockQueue while it waits for the main thread; a reader there
    // must not wait for lockQueue in turn.
    if (platform::DispatchQueue::isMainThread())
        read();
    else
        onLockQueue(read);
}

bool OpenVPNGUIConnection::forceDisconnectSet()
{
    bool set = false;
    // An unset flag counts as false.
    readAttemptFields([&] { set = forceDisconnect.value_or(false); });
    return set;
}

void OpenVPNGUIConnection::endStart(const std::optional<std::string>& reason, bool manual)
{
    // One block on lockQueue, so other work there does not see a half-ended attempt. The manual
    // flag is set first, so that whatever reacts to the new state finds it, and the reset comes
    // last, while the attempt's fields are no longer needed for the state change.
    onLockQueue([&] {
        if (manual) manuallyDisconnected = true;
        setStateWithReason({State::disconnected, reason});
        resetConnectionState();
    });
}

std::optional<std::string> OpenVPNGUIConnection::scriptUsername() const
{
    std::optional<std::string> username;
    const auto read = [&] { username = cachedUsername; };
    // The choice made in onLockQueue() is repeated here because that method is not const and this
    // one is. Unlike readAttemptFields(), it waits for the queue on the main thread too.
    if (platform::DispatchQueue::current() == lockQueue)
        read();
    else
        lockQueue->sync(read);
    return username;
}

} // namespace tamberlyn
