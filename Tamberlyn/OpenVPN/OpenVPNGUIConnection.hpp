// The OpenVPN kind of connection: the parsed configuration, the per-attempt state of the
// management conversation, two serial queues and the prompts open for the connection. The
// helper runs OpenVPN and relays its management interface; this object talks to the helper
// over a command channel of its own and is that channel's delegate.
//
//   auto connection = OpenVPNGUIConnection::create("uid", configuration, manager);
//   if (!connection) ...   // not an OpenVPN configuration
//   connection->connect();
//
// Threads. The start runs on the attempt's processing thread and, for the reachability check
// and the start request, on processStartQueue. Every helper push, output line and log line is
// handled on lockQueue; disconnects queue on processStartQueue (behind a start step) and do
// their work on lockQueue. Once the helper channel is open, the fields of an attempt are
// written only on lockQueue: the ends of a failed start run there too. `connectionIPC` is also
// dropped by the channel's own thread, so it is read and written under a lock of its own
// (channel(), setChannel()). Windows are touched only on the main thread.
#pragma once

#include "Tamberlyn/Connections/Keychain.hpp"
#include "Tamberlyn/Connections/VPNGUIConnection.hpp"
#include "Tamberlyn/OpenVPN/ConnectionProxies.hpp"
#include "Tamberlyn/OpenVPN/ConnectionWebLogins.hpp"
#include "platform/http/URLError.hpp"
#include "Tamberlyn/OpenVPN/OpenVPNPrompts.hpp"
#include "Tamberlyn/OpenVPN/SystemIdentityProvider.hpp"

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"
#include "CorvantisCore/IP/IPRoute.hpp"
#include "CorvantisCore/Sockets/TamberlynIPCDelegate.hpp"

#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvantis::crypto {
class Certificate;
class Identity;
} // namespace corvantis::crypto

namespace platform {
class DispatchWorkItem;
class Task;
class TokenLogins;
class URLResponse;
class URLSession;
class URLSessionDataTask;
} // namespace platform

namespace tamberlyn {

class FIDORequest;
class PKCS11ID;
class WatchguardURLSessionDelegate;

class OpenVPNGUIConnection : public VPNGUIConnection,
                             public corvantis::TamberlynIPCDelegate,
                             public ChallengeRequestDelegate,
                             public ConnectionProxies,
                             public SystemIdentityProvider,
                             public WebAuthenticationDelegate {
public:
    static constexpr const char* helperServiceName = "com.corvantis.TamberlynHelper";
    static constexpr const char* lockQueueLabel = "com.corvantis.Tamberlyn.OpenVPNGUIConnection.lockQueue";
    static constexpr const char* processStartQueueLabel =
        "com.corvantis.Tamberlyn.OpenVPNGUIConnection.processStartQueue";
    // Helper calls that would otherwise wait without end.
    static constexpr std::int64_t helperReplyTimeout = 60;

    // The connection for a configuration, reset, with the prompts it shows; nothing unless it
    // is an OpenVPN configuration.
    template <class T = OpenVPNGUIConnection>
    static std::shared_ptr<T> create(std::string uid, const std::shared_ptr<corvantis::VPNConfiguration>& configuration,
                                     std::weak_ptr<VPNGUIConnectionDelegate> delegate,
                                     std::shared_ptr<OpenVPNPrompts> prompts = nullptr)
    {
        auto openVPN = std::dynamic_pointer_cast<corvantis::OpenVPNConfiguration>(configuration);
        if (!openVPN) return nullptr;
        auto made = VPNGUIConnection::make<T>(std::move(uid), std::move(openVPN), std::move(delegate));
        made->prompts = std::move(prompts);
        return made;
    }

    OpenVPNGUIConnection(std::string uid, std::shared_ptr<corvantis::OpenVPNConfiguration> configuration,
                         std::weak_ptr<VPNGUIConnectionDelegate> delegate);
    ~OpenVPNGUIConnection() override;

    // --- base-class overrides -----------------------------------------------------------------
    std::shared_ptr<corvantis::VPNConfiguration> vpnConfiguration() const override;
    // The first remote's address.
    std::optional<std::string> configuredServer() const override;
    // The system proxy's address when the configuration asks for it, else the first parameter
    // of "http-proxy" or of "socks-proxy".
    std::optional<std::string> configuredProxy() const override;
    std::vector<std::shared_ptr<Endpoint>> configuredEndpoints() const override;
    std::int64_t connectRetryMax() const override;
    bool persistRemoteIP() const override;
    bool remoteRandomHostname() const override;
    void resetConnectionState() override;
    void disconnect(bool manual, std::optional<std::string> reason) override;
    bool isReachable() override;
    void connectionProcessing() override;
    std::string name() const override { return VPNGUIConnection::name(); }
    // As the web logins' requester: the connection's log, and a failed login disconnects
    // (queued, so a failure while the login starts ends it after the start returns).
    void addLogEntry(LogLevel level, const std::string& message) override { VPNGUIConnection::addLogEntry(level, message); }
    void webAuthenticationFailed(const std::string& reason) override { disconnect(true, reason); }
    // The management answers. Called on lockQueue they write at once; from any other thread
    // (the prompts on the main thread) they hop to lockQueue without waiting for it, since
    // lockQueue may itself be waiting for the main thread.
    void sendUsername(const std::string& username, const std::string& password, const std::string& reference) override;
    void sendPassword(const std::string& password, const std::string& reference) override;
    void sendNeedString(const std::string& value, const std::string& reference) override;
    void sendNeedOK(bool ok, const std::string& reference) override;

    // --- challenges ---------------------------------------------------------------------------
    virtual void sendDynamicChallengeResponse(const std::string& username, const std::string& response,
                                              const std::string& stateId);
    virtual void sendStaticChallengeResponse(const std::string& username, const std::string& password,
                                             const std::string& reference, const std::string& response);
    // A "PASSWORD" refusal that carries a CRV1 challenge; on lockQueue.
    void processDynamicChallenge(const std::string& payload);
    // The string prompts, on the main thread.
    void resetStringRequestWindow();
    // With `echo` (OpenVPN's "SC:1") the answer is shown as it is typed.
    virtual void presentStaticChallenge(const std::string& reference, const std::string& message,
                                        const std::string& username, const std::string& password, bool echo);
    virtual void presentDynamicChallenge(const std::string& stateId, const std::string& message,
                                         const std::string& username);
    virtual void presentPasswordRequest(const std::string& reference);
    // The security-key window for a decoded U2F request, replacing an earlier one.
    virtual void presentSecurityKeyRequest(const std::string& stateId, const std::string& origin,
                                           const std::shared_ptr<FIDORequest>& request, const std::string& username,
                                           bool registration);

    // --- the string prompt's delegate -------------------------------------------------------------
    void stringRequestAnswered(const std::string& answer, const std::string& reference) override;
    void stringRequestCancelled(const std::string& reason) override;
    void challengeAnswered(const std::optional<std::string>& username, const std::string& response,
                           const std::string& reference) override;
    void staticChallengeAnswered(const std::optional<std::string>& username, const std::optional<std::string>& password,
                                 const std::string& reference, const std::string& response) override;
    void infoChallengeAnswered(const std::string& response) override;

    // --- external certificates and signatures ---------------------------------------------------
    // Absent when the requirement is invalid; else the unexpired matches in the keychain's order.
    std::optional<corvantis::crypto::IdentityList> findSystemIdentity(const std::string& requirement) override;
    // Any thread (the token window's queue too): the answer is written on lockQueue.
    void sendCertificate(const std::shared_ptr<corvantis::crypto::Identity>& identity) override;
    // Main thread: the window that waits for a token carrying a matching identity.
    virtual void waitForTokenIdentity(const std::string& requirement);
    // Main thread: the PKCS#11 chooser with the collected identities, or with none.
    virtual void presentPKCS11Chooser();
    virtual void presentEmptyPKCS11Chooser();
    // Main thread: the one chooser of the connection, set up with `identities` and shown.
    void showPKCS11Chooser(const std::vector<std::shared_ptr<PKCS11ID>>& identities);

    // --- command-channel delegate ---------------------------------------------------------------
    bool validateCommand(const std::string& command, const corvantis::IPCDictionary& data) override;
    std::optional<corvantis::IPCDictionary> processCommand(const std::string& command, const corvantis::IPCDictionary& data,
                                                           const std::shared_ptr<corvantis::TamberlynIPCConnection>& sender) override;
    void clientConnected(const std::shared_ptr<corvantis::TamberlynIPCConnection>& connection) override;
    void clientDisconnected(const std::shared_ptr<corvantis::TamberlynIPCConnection>& connection) override;

    // --- proxies --------------------------------------------------------------------------------
    using ProxyServer = ConnectionProxies::ProxyServer;
    // Host and port of the last occurrence of the command; the port defaults to the proxy
    // kind's usual one (8080 for "http-proxy", 1080 for "socks-proxy").
    std::optional<ProxyServer> proxyServer(const std::string& command) const;
    std::optional<ProxyServer> httpProxyServer() const override { return proxyServer("http-proxy"); }
    std::optional<ProxyServer> socksProxyServer() const override { return proxyServer("socks-proxy"); }

    // --- the start ------------------------------------------------------------------------------
    void beginConnection();
    // On processStartQueue.
    void checkReachabilityAndStart();
    // On processStartQueue; true when the helper accepted the start.
    bool startOpenVPN();

    // --- output, management lines, helper messages --------------------------------------------
    // One piece of text the helper pushed or returned with the start reply; on lockQueue.
    void processTaskOutput(const std::string& text);
    // Writes one line (with its own "\n") to the management interface; never waits.
    void sendManagementLine(const std::string& line);
    // The management interface's escaping of a value between double quotes.
    static std::string quoteManagementValue(const std::string& value);
    // Whether OpenVPN takes `value` as one management parameter: it counts the bytes that reach
    // it once quoteManagementValue's escapes are undone (line ends are dropped).
    static bool fitsManagementParameter(const std::string& value);
    // An answer OpenVPN could not take: logged, told in an alert and the attempt ended at once,
    // since OpenVPN would refuse it and wait on. `what` names it ("password"); a security key's
    // answer ends as a FIDO error. On lockQueue.
    void refuseOverlongAnswer(const std::string& what, bool securityKey = false);
    // An ERROR reply of the management interface; one to a credential or challenge answer ends
    // the attempt. On lockQueue.
    void processManagementError(const std::string& text);
    // One "LOG" message cut at its commas (time, flags, text pieces); on lockQueue.
    void processLogMessage(const std::vector<std::string>& pieces);
    // On lockQueue.
    void processHelperMessage(const std::string& command, const corvantis::IPCDictionary& data);
    // The end of an attempt (final) or of one OpenVPN connection inside it (not final).
    void endConnection(bool final, const std::string& reason, bool keepEndpoint);
    // On the main thread.
    void closePrompts();
    // The queued body of disconnect(), on processStartQueue.
    void performDisconnect(bool manual, std::optional<std::string> reason);

    // --- real-time messages, states, connected settings ---------------------------------------
    // The hold release now (pause below 1) or after the pause; one pending release at a time.
    void scheduleHoldRelease(std::int64_t seconds);
    // The delayed release's body; on lockQueue.
    void releaseHold();
    // One STATE line's name, description and local tunnel address; on lockQueue.
    virtual void processStateChange(const std::string& state, const std::optional<std::string>& description,
                                    const std::optional<std::string>& localAddress);
    // The tunnel is up: addresses, proxies, DNS settings with their warnings, then connected.
    void applyConnectedSettings();
    void checkDNSSettings();
    // "route-delay-release" once the addresses the configuration waits for are there.
    void releaseRouteDelay();
    // The registration at connect; a TAP interface still waiting for DHCP registers later.
    void registerConnectedInterface();
    void interfaceUp() override;
    // The TAP waits' steps, each on lockQueue.
    void checkTapIPv4Assigned(bool& stop);
    void checkTapIPv6Assigned(bool& stop);
    void pollTapIPv4Address();
    void pollTapIPv6Address(bool allowLinkLocal, int& polls);
    void importDHCPReply();
    void importDHCPv6Reply();

    // --- later parts of the conversation ----------------------------------------------------
    // Each is a step that the management conversation reaches from here; those not written yet
    // do nothing.
    virtual void processManagementMessage(const std::string& line);
    virtual void reportInsecureSignatureDigest();
    virtual void reportUnsupportedTLSProtocol();
    virtual void startTapAddressAssignment();
    virtual void warnLegacyCipherAfterReset();
    virtual void handleCipherNegotiationError(const std::string& error);
    // The cipher alerts, each offering the configuration change that lets the server's cipher
    // through and a new attempt; on a background queue.
    virtual void promptServerCipherDisallowed(const std::string& serverCipher, const std::string& dataCiphers);
    virtual void promptCipherNegotiationNotSupported();
    // OpenVPN ended the attempt before it reached the server, for this reason (its own words):
    // the failure alert says so, posted to the main queue.
    virtual void reportStartFailure(const std::string& reason);
    virtual void logoutWatchguardSAMLSession();
    // The "connect" or "disconnect" script the server sent, run with the login shell once the
    // user (or the remembered answer) allows it; on lockQueue, which waits for it.
    virtual void runAccessServerScript(const std::string& kind);
    // Ends the web login and drops it.
    virtual void endWebAuthenticationSession();
    virtual void processPasswordRequest(const std::string& payload, const std::vector<std::string>& fields);
    virtual void processPKCS11IDCount(const std::string& count);
    // The whole entry, also one with fewer than three fields.
    virtual void processPKCS11IDEntry(const std::vector<std::string>& fields);
    virtual void processNeedCertificate();
    virtual void processRSASign(const std::string& data);
    virtual void processPKSign(const std::vector<std::string>& fields);
    virtual void sendChallengeTextResponse(const std::string& response);
    virtual void openURL(const std::string& url);
    virtual void beginWebAuthentication(const std::string& url, const std::string& method, bool hidden, bool ephemeral);
    // The hand-offs of the AWS and WatchGuard logins; on the main thread.
    virtual void beginAWSWebAuthentication(const std::string& url, const std::string& method, bool ephemeral);
    // A copy of the certificates accepted for the WatchGuard requests.
    ConnectionWebLogin::TrustedCertificates watchguardTrustedCertificates() const;
    virtual void beginWatchguardWebAuthentication(const std::string& url, const std::string& method, bool ephemeral,
                                                  const std::optional<std::string>& successHost);
    // The scripts and variables of the Access Server's echo data; on lockQueue.
    virtual void processAccessServerEchoData();
    virtual void startWatchguardSAMLAuthentication();
    virtual void processAWSChallenge(const std::string& stateId, const std::string& url);
    // The web login's results: an AWS SAML response, a WatchGuard result URL with the session
    // cookie's value. Any thread.
    virtual void processAWSSAMLResponse(const std::string& samlResponse);
    virtual void processWatchguardSAMLResponse(const std::string& url, const std::optional<std::string>& sessionId);
    // WatchGuard: the firewall's address (host, or host:port), when the connection is one.
    std::optional<std::string> watchguardServer() const;
    // The logon-status reply, on the URL session's queue.
    virtual void processWatchguardLogonStatus(const std::optional<std::vector<std::uint8_t>>& data,
                                              const std::shared_ptr<platform::URLResponse>& response,
                                              const std::optional<platform::URLError>& error);
    virtual void beginWatchguardSAMLLogin();
    // The prompts, on the main thread: the string request and the challenge text.
    virtual void presentStringRequest(const std::string& reference, const std::string& message);
    virtual void presentInfoChallenge(const std::string& message);

    // --- the channel, under its lock --------------------------------------------------------
    std::shared_ptr<corvantis::TamberlynIPCConnection> channel() const;
    void setChannel(std::shared_ptr<corvantis::TamberlynIPCConnection> channel);

    // --- fields ---------------------------------------------------------------------------------
    std::optional<std::int64_t> openVPNPid;
    std::optional<corvantis::IPAddress> ipv4NetGateway;
    std::optional<corvantis::IPAddress> ipv6NetGateway;
    std::optional<std::vector<corvantis::IPRoute>> addedIPv4Routes;
    std::optional<std::vector<corvantis::IPRoute>> addedIPv6Routes;
    std::optional<bool> ipv4AssignedByServer;
    std::optional<bool> ipv6AssignedByServer;
    std::optional<bool> ipv6DHCPAssigned;
    std::optional<std::map<std::string, std::string>> authRefPassword;
    std::optional<std::map<std::string, std::string>> authRefsWithStaticChallenge;
    // The references whose static challenge asks for its answer to be shown as typed.
    std::set<std::string> authRefsEchoingStaticChallenge;
    std::optional<bool> processingChallenge;
    // The login reference OpenVPN asked for and has not had a username for: OpenVPN takes a
    // username only while it asks.
    std::optional<std::string> openLoginRequest;
    // A dynamic challenge's answer that waits for OpenVPN's next "Auth" request: the answer
    // comes while OpenVPN restarts after the challenge.
    std::optional<std::string> pendingChallengeUsername;
    std::optional<std::map<std::string, std::string>> openvpnASEchoPullData;
    std::optional<std::string> openvpnASConnectScript;
    std::optional<std::string> openvpnASDisconnectScript;
    std::optional<std::map<std::string, std::string>> openvpnASEnvVariables;
    std::optional<std::string> openvpnASWebAuthUsername;
    std::optional<bool> dhcpEnabled;
    std::optional<bool> autoIPv6Enabled;
    std::optional<bool> usedKeychainLogin;
    std::optional<bool> processedPrivateKeyError;
    std::optional<bool> authFailIgnored;
    std::optional<std::string> negotiateCipherError;
    // Why OpenVPN gave up while the attempt was still connecting, and the output line before
    // (OpenVPN says why, then "Exiting due to fatal error").
    std::optional<std::string> startFailureReason;
    std::string previousOutputLine;
    std::shared_ptr<platform::Task> tapDHCPAddressThread;
    std::shared_ptr<platform::Task> tapAutoIPv6AddressThread;
    std::shared_ptr<platform::Task> dhcpWatchThread;
    // Seconds the helper may take to turn DHCP on or off before the attempt goes on without it.
    std::int64_t dhcpHelperTimeout = 30;
    std::optional<std::vector<std::string>> seenPKCS11Refs;
    std::shared_ptr<corvantis::crypto::Identity> systemIdentity;
    std::optional<bool> lladdrAction;
    std::optional<std::string> authenticationToken;
    std::optional<std::string> cachedUsername;
    std::optional<std::string> cachedReference;
    std::optional<std::int64_t> pkcs11DeviceCount;
    std::optional<std::vector<std::shared_ptr<PKCS11ID>>> pkcs11Certificates;
    // Held weakly: the queue it waits on keeps it until it runs or is cancelled.
    std::weak_ptr<platform::DispatchWorkItem> pendingHoldRelease;
    std::shared_ptr<corvantis::OpenVPNConfiguration> pushedCommands;
    const std::shared_ptr<corvantis::OpenVPNConfiguration> openVPNConfiguration;
    std::shared_ptr<corvantis::crypto::Certificate> serverCertificate;
    std::shared_ptr<corvantis::crypto::Certificate> trustedServerCertificate;
    // The host that trustedServerCertificate was accepted for.
    std::optional<std::string> trustedServerCertificateHost;
    // An endpoint chosen for a REMOTE request whose entry in OpenVPN's list had another
    // protocol: OpenVPN skips to an entry that has it.
    std::shared_ptr<Endpoint> pendingRemoteEndpoint;
    const std::shared_ptr<platform::DispatchQueue> lockQueue;
    const std::shared_ptr<platform::DispatchQueue> processStartQueue;
    // The windows it asks for; none are shown without them. Set when it is made.
    std::shared_ptr<OpenVPNPrompts> prompts;
    std::shared_ptr<ConnectionWindow> pkcs11Window;
    std::shared_ptr<ConnectionWindow> stringRequestWindow;
    std::shared_ptr<ConnectionWindow> passwordWindow;
    std::shared_ptr<ConnectionWindow> u2fWindow;
    std::shared_ptr<ConnectionWindow> tokenWindow;
    std::shared_ptr<ConnectionWindow> webAuthenticationSession;
    std::optional<std::string> awsSAMLChallengeInstance;
    // The state id of the security-key request whose answer is awaited.
    std::optional<std::string> securityKeyStateId;
    // The token logins of the connection's signatures, kept until the attempt ends so that a
    // PIN is asked once, not at every TLS handshake. No PIN is kept, only the token's login.
    std::shared_ptr<platform::TokenLogins> tokenLogins;
    std::shared_ptr<platform::URLSessionDataTask> watchguardURLTask;
    std::shared_ptr<platform::URLSessionDataTask> watchguardURLEndSessionTask;
    // The sessions that run those tasks: dropping a session cancels its tasks.
    std::shared_ptr<platform::URLSession> watchguardURLSession;
    std::shared_ptr<platform::URLSession> watchguardURLEndSession;
    // Made with the connection: the URL session's queue and the main thread read it.
    const std::shared_ptr<WatchguardURLSessionDelegate> watchguardURLSessionDelegate;
    std::optional<std::string> watchguardSAMLIDP;
    std::optional<std::string> watchguardSAMLSessionId;

    // The longest parameter OpenVPN's management interface takes (Debian's 2.6), in bytes: it
    // answers ERROR to a command with a longer one and drops it.
    static constexpr std::size_t managementParameterLimit = 256;

    // Which button of an alert was pressed (0 for the first) and whether its check box was ticked.
    struct AlertAnswer {
        std::size_t button = 0;
        bool checked = false;
    };

protected:
    // The application's modal alert with the default button, shown on the main thread; returns
    // when it is dismissed. Title and message are localised already.
    virtual void showModalAlert(const std::string& title, const std::string& message);
    // The same with these buttons, the first the default, and a check box of that text unless
    // none; all texts localised already.
    virtual AlertAnswer showModalAlert(const std::string& title, const std::string& message,
                                       const std::vector<std::string>& buttons,
                                       const std::optional<std::string>& checkBoxText);
    // Deletes the connection's saved secret of a reference; for a proxy reference, the proxy's
    // saved login.
    virtual void deletePassword(const std::string& reference);
    // The keychain as the credential requests read it; nothing while "KeyChainSupport" is off.
    virtual bool keychainSupport() const;
    virtual std::optional<std::string> savedPassword(const std::string& reference) const;
    virtual Keychain::Login savedLogin() const;
    virtual Keychain::Login savedProxyLogin(const std::string& reference, const ProxyServer& proxy) const;
    virtual corvantis::crypto::IdentityList keychainIdentities(KeychainDomain domain) const;
    // The connection manager's login request and its failure handling.
    virtual void askManagerForLogin(const std::string& reference);
    virtual void reportAuthenticationFailure();
    // The helper's secure setting, false unless it answers "OK" with a true value.
    virtual bool secureGlobalSetting(const std::string& name);
    // The user settings the start reads.
    virtual std::string userSetting(const std::string& key, const std::string& fallback) const;
    // Whether an address is reachable through the routing table.
    virtual bool addressIsReachable(const corvantis::IPAddress& address) const;
    // The system's default gateway of a family.
    virtual std::optional<corvantis::IPAddress> defaultGateway(corvantis::IPAddress::Family family) const;
    // The application version text sent with the start.
    virtual std::string guiVersion() const;
    // The connection manager's acknowledgement prompt; its answer comes back through sendNeedOK.
    virtual void showAcknowledgementPrompt(const std::string& type, const std::string& message);
    // Server trust of the certificate for the host, possibly asking the user.
    virtual bool serverCertificateTrusted(const corvantis::crypto::Certificate& certificate, const std::string& host);
    // The interface name of the route that serves an address, if any.
    virtual std::optional<std::string> routeInterfaceName(const corvantis::IPAddress& address) const;
    // The system's search domain -> interface name.
    virtual std::map<std::string, std::string> searchDomainsByInterface() const;
    // Tells the DNS support the tunnel closed.
    virtual void notifyDNSSupportDisconnected();
    // The helper call turning DHCP and automatic IPv6 off for an interface.
    virtual void sendDisableDHCP(const corvantis::IPCDictionary& content);

    // Runs `work` on lockQueue, inline when already there.
    void onLockQueue(const std::function<void()>& work);
    // Runs `work` on lockQueue, inline when already there, else queued without waiting.
    void onLockQueueAsync(std::function<void()> work);
    // The cached username of the attempt, for the connection's scripts.
    std::optional<std::string> scriptUsername() const override;
    // Reads fields of the attempt on lockQueue; on the main thread, in place.
    void readAttemptFields(const std::function<void()>& read);
    bool forceDisconnectSet();
    // An attempt's end from the start: state disconnected with the reason, then the reset.
    void endStart(const std::optional<std::string>& reason, bool manual);

private:
    // The connection's name as its alerts give it: the "name" meta command's words, else
    // "Unnamed Connection" (localised).
    std::string alertConnectionName() const;
    // Saves a change the user asked to keep; a failure is logged, the change stays in memory.
    void saveConfigurationChange();
    // A support article of the maker's site in the user's browser.
    void openSupportArticle(const std::string& path);
    // The alert of a TLS failure that "compat-mode 2.3.0" lets through; on a background queue.
    void reportTLSFailure(const std::string& title, const std::string& message, const std::string& checkBoxText,
                          const std::string& articlePath);
    void sendHandshake();
    void answerLoginRequest(const std::string& reference, const std::vector<std::string>& fields);
    void answerPasswordRequest(const std::string& reference);
    void handleRefusal(const std::string& reference, const std::string& head);
    void signRequest(const std::string& data, std::optional<corvantis::crypto::Key::SignatureAlgorithm> algorithm,
                     const std::string& answer);
    void handlePrivateKeyFailure();
    // The modal alert, shown from a background queue.
    void showAlertWithoutWaiting(const std::string& title, const std::string& message);
    std::optional<corvantis::IPAddress> socksProxyRouteAddress(const std::string& host);
    // One handler per real-time message kind; each gets the message's payload cut at its commas
    // or the piece it reads. On lockQueue.
    void processStateMessage(const std::vector<std::string>& fields);
    void processHoldMessage(const std::string& text);
    void processSuccessMessage(const std::string& answer);
    void processEchoMessage(const std::string& line);
    void processNeedOK(const std::string& field);
    void processNeedString(const std::string& field);
    void processInfoMessage(const std::string& payload);
    void processChallengeTextRequest(const std::string& payload);
    void processOpenURLRequest(const std::vector<std::string>& pieces);
    void processWebAuthRequest(const std::vector<std::string>& pieces);
    void processServerCertificate(const std::string& field);
    void processRemoteRequest(const std::vector<std::string>& fields);
    void processCloseTun();
    // The steps of one "LOG" message, each tried in turn on its text (or on all its pieces).
    void readServerAddressFromLog(const std::string& message);
    void readIPv4AddressFromLog(const std::string& message);
    void readIPv6AddressFromLog(const std::string& message);
    void checkPKCS11FailureInLog(const std::string& message);
    void checkLinkLayerAddressInLog(const std::string& message);
    void checkLegacyCipherResetInLog(const std::vector<std::string>& pieces);
    void readTunnelInterfaceFromLog(const std::string& message);
    void readCiphersFromLog(const std::vector<std::string>& pieces);
    void readPushedOptionFromLog(const std::string& message);
    void readRouterAdvertisementFromLog(const std::string& message);
    void readTCPLocalAddressFromLog(const std::string& message);
    void readIPv4GatewayFromLog(const std::string& message);
    void checkPushedResetInLog(const std::string& message);

    // The channel's delegate: passes its calls to this connection while it lives.
    std::shared_ptr<corvantis::TamberlynIPCDelegate> channelDelegate();

    mutable std::mutex channelMutex_;
};

} // namespace tamberlyn
