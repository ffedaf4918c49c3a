// WatchGuard SAML: the firewall's logon status, its SAML login page through the web-login
// hand-off, the success page's user and token as the OpenVPN login, and the logout at the end.

#include "Tamberlyn/OpenVPN/OpenVPNGUIConnection.hpp"
#include "CorvantisCrypto/Certificates/URLSessionTrust.hpp"
#include "Tamberlyn/OpenVPN/WatchguardLogonStatus.hpp"
#include "Tamberlyn/OpenVPN/WatchguardURLSessionDelegate.hpp"

#include "CorvantisCore/Core/DispatchHelpers.hpp"
#include "CorvantisCrypto/Certificates/Certificate.hpp"
#include "platform/http/URLSession.hpp"

#include <algorithm>
#include <cctype>

namespace tamberlyn {

namespace {

// A status reply is a few hundred bytes; anything past this is not one.
constexpr std::size_t kLogonStatusBodyLimit = 1 << 20;

// The lambda takes an unsigned char because std::tolower is undefined for negative values.
std::string lowercased(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The first item of the name; nothing when it is missing or has no value.
std::optional<std::string> firstQueryValue(const std::vector<platform::URL::QueryItem>& items, const std::string& name)
{
    // The search ends at the first item with the name, even if a later one of the same name has a
    // value.
    for (const auto& [itemName, value] : items)
        if (itemName == name) return value;
    return std::nullopt;
}

// The logout's trust: the system's, or a chain the user accepted for that host during the
// login (the firewall's certificate is usually self-signed). Nobody is asked.
class LogoutTrust : public platform::URLSessionDelegate {
public:
    explicit LogoutTrust(std::shared_ptr<WatchguardURLSessionDelegate> accepted) : accepted_(std::move(accepted)) {}
    void didReceiveChallenge(platform::URLSession&, platform::URLSessionDataTask&,
                             const platform::URLAuthenticationChallenge& challenge,
                             platform::ChallengeCompletionHandler completion) override
    {
        using Disposition = platform::URLSessionAuthChallengeDisposition;
        const auto& space = challenge.protectionSpace;
        if (space.authenticationMethod == platform::URLAuthenticationMethodServerTrust && space.serverTrust &&
            accepted_ && !space.serverTrust->certificates.empty()) {
            // Trust is looked up by the chain the server presents now together with its host, so
            // an acceptance given for one host does not carry over to another.
            const auto leaf = corvantis::crypto::linkedCertificateChain(space.serverTrust->certificates);
            // If no chain can be built from the certificates, the request is cancelled and does
            // not fall through to the default handling.
            if (!leaf) return completion(Disposition::cancelAuthenticationChallenge, std::nullopt);
            if (accepted_->isTrusted(*leaf, space.host))
                return completion(Disposition::useCredential, platform::URLCredential::forTrust(space.serverTrust));
        }
        // Reached for other kinds of challenge and for chains the user did not accept; the system
        // then decides as usual.
        completion(Disposition::performDefaultHandling, std::nullopt);
    }

private:
    std::shared_ptr<WatchguardURLSessionDelegate> accepted_;
};

} // namespace

// Doubles as the test for WatchGuard mode: nothing means another kind of login. With the
// parameters "watchguard" and "host" the result is "host"; with "watchguard" alone it is the
// configured server, or an empty string if there is none.
std::optional<std::string> OpenVPNGUIConnection::watchguardServer() const
{
    const auto custom = openVPNConfiguration->getMetaCommand("web-authentication-custom");
    if (!custom || custom->empty() || custom->front() != "watchguard") return std::nullopt;
    if (custom->size() > 1) return (*custom)[1];
    return configuredServer().value_or("");
}

// Starts the login by asking the firewall for its logon status. The reply goes to
// processWatchguardLogonStatus, which opens the login page if SAML is enabled.
void OpenVPNGUIConnection::startWatchguardSAMLAuthentication()
{
    addLogEntry(LogLevel::info, "Starting Watchguard SAML Authentication.");
    // What an earlier attempt left behind is cleared first, so an old provider name or session
    // cannot be mixed into this login.
    watchguardSAMLSessionId.reset();
    watchguardSAMLIDP.reset();
    // The field is emptied before the task is cancelled, so it no longer points to the old task
    // while the cancellation runs.
    if (auto task = std::exchange(watchguardURLEndSessionTask, nullptr)) task->cancel();
    if (auto task = std::exchange(watchguardURLTask, nullptr)) task->cancel();
    const auto server = watchguardServer();
    const auto url = server ? platform::URL::parse("https://" + *server +
                                                   "/?action=sslvpn_logon&style=fw_logon.xsl&fw_logon_type=status")
                            : std::nullopt;
    // A URL exists only if there was a server, which is why *server can be used further down.
    if (!url) {
        disconnect(true, "Web Auth URL Error");
        return;
    }
    platform::URLRequest request(*url, platform::URLRequest::CachePolicy::useProtocolCachePolicy, 60);
    request.maximumBodyLength = kLogonStatusBodyLimit;
    // An ephemeral session keeps its cookies and cache in memory and writes none to disk.
    watchguardURLSession =
        platform::URLSession::create(platform::URLSessionConfiguration::ephemeral(), watchguardURLSessionDelegate);
    // The request may outlive the connection, so its completion holds a weak pointer and does
    // nothing if the connection is gone.
    std::weak_ptr<VPNGUIConnection> weak = shared_from_this();
    watchguardURLTask = watchguardURLSession->dataTask(request, [weak](auto data, auto response, auto error) {
        if (auto self = std::dynamic_pointer_cast<OpenVPNGUIConnection>(weak.lock()))
            self->processWatchguardLogonStatus(data, response, error);
    });
    addLogEntry(LogLevel::info, "Attempting to connect to Watchguard SAML server " + *server + "...");
    // A data task is created suspended and sends nothing until it is resumed.
    watchguardURLTask->resume();
}

// Checks the reply step by step, from transport error to HTTP status, XML and the SAML switch. The
// first failed check logs its own line and disconnects, and nothing after it runs.
void OpenVPNGUIConnection::processWatchguardLogonStatus(const std::optional<std::vector<std::uint8_t>>& data,
                                                        const std::shared_ptr<platform::URLResponse>& response,
                                                        const std::optional<platform::URLError>& error)
{
    auto fail = [this](const std::string& line) {
        addLogEntry(LogLevel::error, line);
        disconnect(true, "Web Auth URL Error");
    };
    if (error) return fail("Error: Watchguard SAML Authentication Login URL could not be accessed.");
    // The cast gives null for a missing or non-HTTP response, and the next test treats that as a
    // failure.
    const auto http = std::dynamic_pointer_cast<platform::HTTPURLResponse>(response);
    if (!data || !http || http->statusCode() != 200)
        return fail("Error: Watchguard SAML Authentication Login URL returned failure.");
    const auto status = WatchguardLogonStatus::parse(*data);
    if (!status) return fail("Error: Watchguard SAML Authentication Login URL returned invalid XML.");
    if (!status->enabled()) return fail("Error: SAML Authentication is not enabled on the Watchguard server.");
    // Kept for the end of the login, where it becomes the prefix of the user name.
    watchguardSAMLIDP = status->samlIDPName;
    addLogEntry(LogLevel::info, "Watchguard SAML Authentication enabled on server. Performing authentication...");
    // The user may have disconnected while the request was under way. The login page opens only if
    // the connection is still connecting or authenticating.
    const auto state = stateWithReason().state;
    if (state == State::connecting || state == State::authenticating) beginWatchguardSAMLLogin();
}

// Puts together the login page's address and the browser options, then hands both to the web login
// on the main thread.
void OpenVPNGUIConnection::beginWatchguardSAMLLogin()
{
    const auto server = watchguardServer();
    // The provider name comes from the status reply, so this must not run before that reply has
    // been processed.
    if (!server || !watchguardSAMLIDP) {
        disconnect(true, "Web Auth URL Error");
        return;
    }
    const std::string text = "https://" + *server + "/auth/saml/login?from=sslvpn_client";
    const auto url = platform::URL::parse(text);
    if (!url || url->scheme() != "https") {
        addLogEntry(LogLevel::error, "Error: Invalid Watchguard SAML Authentication URL " + *server + ".");
        disconnect(true, "Web Auth URL Error");
        return;
    }
    std::string method = openVPNConfiguration->getFirstParameterOfMetaCommand("web-authentication-method").value_or("");
    // A missing or unknown method falls back to the internal browser.
    if (method != "external" && method != "internal") method = "internal";
    // Ephemeral unless the configuration says "false"; leaving the option out gives true.
    const bool ephemeral = openVPNConfiguration->getFirstParameterOfMetaCommand("web-authentication-ephemeral") != "false";
    std::optional<std::string> successHost;
    // The optional third parameter names the success host, so at least three entries are needed
    // before index 2 may be read.
    if (const auto custom = openVPNConfiguration->getMetaCommand("web-authentication-custom"); custom && custom->size() > 2)
        successHost = (*custom)[2];
    addLogEntry(LogLevel::info, "Web Auth authentication request received from server. Attempting to load URL...");
    // Waiting for the main thread keeps the captured locals alive while the block uses them.
    corvantis::syncOnMain([&] { beginWatchguardWebAuthentication(text, method, ephemeral, successHost); });
}

// Reads the outcome from the success page's query and passes it on as the OpenVPN login. Anything
// incomplete ends the attempt.
void OpenVPNGUIConnection::processWatchguardSAMLResponse(const std::string& url,
                                                         const std::optional<std::string>& sessionId)
{
    addLogEntry(LogLevel::info, "Watchguard SAML response received");
    auto fail = [this] {
        addLogEntry(LogLevel::error, "Web authentication browser failed");
        disconnect(true, "Web Auth Browser Fail");
    };
    const auto parsed = platform::URL::parse(url);
    const auto items = parsed ? parsed->queryItems() : std::vector<platform::URL::QueryItem>{};
    if (items.empty()) return fail();
    // A missing result counts as a failure, so success has to be stated explicitly.
    const std::string result = firstQueryValue(items, "result").value_or("fail");
    const auto user = firstQueryValue(items, "user");
    const auto token = firstQueryValue(items, "token");
    if (!watchguardSAMLIDP) {
        addLogEntry(LogLevel::error, "Error: Missing Watchguard SAML IDP Name");
        disconnect(true, "Web Auth Browser Fail");
        return;
    }
    // User and token must both be present, and the word "none" in any letter case counts as
    // absent.
    if (result != "success" || !user || !token || lowercased(*user) == "none" || lowercased(*token) == "none") return fail();
    // Stored only after a successful login, so logoutWatchguardSAMLSession has nothing to send
    // after a failed one.
    watchguardSAMLSessionId = sessionId;
    addLogEntry(LogLevel::info, "Web authentication browser completed successfully.");
    // The provider name and the user are joined by one backslash: provider "idp" and user "ann"
    // give "idp\ann". The token takes the place of the password.
    sendUsername(*watchguardSAMLIDP + "\\" + *user, *token, "Auth");
}

// Ends the session on the firewall if there is one. The outcome is ignored, since the connection
// is finished either way.
void OpenVPNGUIConnection::logoutWatchguardSAMLSession()
{
    // A status request still under way is cancelled even if there is no session to log out of.
    if (auto task = std::exchange(watchguardURLTask, nullptr)) task->cancel();
    const auto server = watchguardServer();
    if (!server || !watchguardSAMLSessionId) return;
    const auto url = platform::URL::parse("https://" + *server + "/auth/saml/logout?from=sslvpn_client");
    if (!url) return;
    addLogEntry(LogLevel::info, "Performing Watchguard SAML session logout...");
    // Five seconds, against sixty for the status request.
    platform::URLRequest request(*url, platform::URLRequest::CachePolicy::useProtocolCachePolicy, 5);
    request.httpShouldHandleCookies = true;
    // The session is identified by its cookie. Taking the id out of the field at the same time
    // means a second call finds none and sends nothing.
    request.setValue("wg_samld_session_id=" + *std::exchange(watchguardSAMLSessionId, std::nullopt), "Cookie");
    request.maximumBodyLength = kLogonStatusBodyLimit;
    auto trust = std::make_shared<LogoutTrust>(watchguardURLSessionDelegate);
    watchguardURLEndSession = platform::URLSession::create(platform::URLSessionConfiguration::ephemeral(), trust);
    // The session holds its delegate weakly: the completion keeps it until the reply.
    watchguardURLEndSessionTask = watchguardURLEndSession->dataTask(request, [trust](auto, auto, auto) {});
    watchguardURLEndSessionTask->resume();
}

} // namespace tamberlyn
