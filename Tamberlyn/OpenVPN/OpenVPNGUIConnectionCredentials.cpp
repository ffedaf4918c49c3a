// OpenVPN's password requests and the answers to them: logins, secrets by reference, refusals,
// authentication tokens, and the username, password, needstr and needok lines. A login's
// password never travels with its username: it waits in authRefPassword until OpenVPN
// confirms the username. No path here logs a secret.
#include "Tamberlyn/OpenVPN/OpenVPNGUIConnection.hpp"
#include "Tamberlyn/OpenVPN/OpenVPNLogPatterns.hpp"
#include "Tamberlyn/OpenVPN/internal/TextPieces.hpp"

#include "CorvantisCore/Core/DispatchHelpers.hpp"
#include "Tamberlyn/Connections/VPNConnectionManager.hpp"
#include "Tamberlyn/Shell/UserSettings.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/LocalizedString.hpp"

#include <algorithm>

namespace tamberlyn {

namespace {

// References that get special treatment are matched exactly against these four. Anything else,
// such as a token's own name, takes the general path and is kept in the keychain under its own
// reference.
constexpr const char* kAuth = "Auth";
constexpr const char* kPrivateKey = "Private Key";
constexpr const char* kHTTPProxy = "HTTP Proxy";
constexpr const char* kSOCKSProxy = "SOCKS Proxy";

bool contains(std::string_view text, std::string_view piece)
{
    return text.find(piece) != std::string_view::npos;
}

bool isProxyReference(const std::string& reference)
{
    // The two proxies are set apart because their logins are stored by host and port rather than
    // by connection, and because the web logins must not answer for them.
    return reference == kHTTPProxy || reference == kSOCKSProxy;
}

// Removes every one of `characters` from both ends.
std::string trimmedOf(std::string_view text, std::string_view characters)
{
    while (!text.empty() && characters.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
    while (!text.empty() && characters.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
    // The views only moved over the caller's text, so the result is copied out. Text made up
    // solely of the given characters comes back empty.
    return std::string(text);
}

// The password request's quoted reference: the second piece of a split at every "'".
std::optional<std::string> quotedReference(const std::string& payload)
{
    // "Need 'Auth' username/password" splits into "Need ", "Auth" and " username/password", so the
    // reference is piece 1. Fewer than two pieces means there was no quote at all.
    const auto pieces = detail::splitAll(payload, '\'');
    if (pieces.size() < 2) return std::nullopt;
    return pieces[1];
}

// The second piece of `text` split at every `separator`.
std::optional<std::string> secondPieceAt(const std::string& text, const std::string& separator)
{
    // With "a--b--c" and "--", the first separator is at 1, the piece starts at 3 and the next
    // separator is at 4, which gives "b". Without a second separator the piece runs to the end of
    // the text.
    const auto at = text.find(separator);
    if (at == std::string::npos) return std::nullopt;
    const auto start = at + separator.size();
    const auto next = text.find(separator, start);
    return text.substr(start, next == std::string::npos ? std::string::npos : next - start);
}

// A login's username, password and reference line, with the username escaped.
std::string usernameLine(const std::string& reference, const std::string& username)
{
    // The username is escaped because it stands inside quotes; the reference goes back as OpenVPN
    // wrote it. The newline ends the management command.
    return "username \"" + reference + "\" \"" + OpenVPNGUIConnection::quoteManagementValue(username) + "\"\n";
}

} // namespace

// --- the answers ---------------------------------------------------------------------------------

void OpenVPNGUIConnection::onLockQueueAsync(std::function<void()> work)
{
    // On lockQueue the work runs before this call returns, so a caller already there keeps its
    // order of steps. From any other queue it is only queued, and the caller must not count on its
    // effects yet.
    if (platform::DispatchQueue::current() == lockQueue) {
        work();
        return;
    }
    // The work passed in holds a bare `this`; the shared pointer captured beside it keeps the
    // connection alive until the block has run.
    auto self = shared_from_this();
    lockQueue->async([self, work = std::move(work)] { work(); });
}

// Used after disconnect() has been called, to tell the user why the attempt ended. The block owns
// copies of both texts and a reference to the connection, so it may outlive the caller.
void OpenVPNGUIConnection::showAlertWithoutWaiting(const std::string& title, const std::string& message)
{
    // The alert waits for the user; the end of the attempt and lockQueue do not.
    auto self = std::static_pointer_cast<OpenVPNGUIConnection>(shared_from_this());
    platform::DispatchQueue::global()->async([self, title, message] { self->showModalAlert(title, message); });
}

// Ends the attempt instead of cutting the answer short, since OpenVPN would otherwise go on
// waiting for it. `what` names the kind of answer for the log and the alert; the answer itself is
// not passed in, so it cannot leak into either.
void OpenVPNGUIConnection::refuseOverlongAnswer(const std::string& what, bool securityKey)
{
    const std::string limit = std::to_string(managementParameterLimit);
    addLogEntry(LogLevel::error, std::string(securityKey ? "FIDO Error: " : "Error: ") + "The " + what +
                                     " is longer than the " + limit +
                                     " bytes that OpenVPN's management interface takes, so it cannot be sent.");
    // disconnect() only queues its work on processStartQueue, so calling it while on lockQueue
    // does not block. The real end follows in performDisconnect once lockQueue is free.
    disconnect(true, securityKey ? "FIDO Error" : "Answer Too Long");
    const std::string title = platform::localizedString(securityKey ? "FIDO Authentication Failed" : "Answer Too Long");
    const std::string message = platform::format(
        platform::localizedString("The %@ for the connection \"%@\" is longer than the %@ bytes that OpenVPN accepts "
                                  "from Tamberlyn, so it cannot be sent and the connection attempt has been ended."),
        platform::localizedString(what), alertConnectionName(), limit);
    showAlertWithoutWaiting(title, message);
}

// Sorts OpenVPN's error texts into three kinds: a parameter that is too long, an answer of the
// wrong kind, and an answer nobody asked for. The first two end the attempt, the third is only
// logged, and other errors are left alone.
void OpenVPNGUIConnection::processManagementError(const std::string& text)
{
    const std::string error = trimmedOf(text, " \t");
    // The refusals of the answers that leave OpenVPN waiting for one it will never get. "No ...
    // is currently needed" leaves nothing waiting: OpenVPN asks again when it needs an answer.
    const bool tooLong = contains(error, "Parameter at") && contains(error, "is too long");
    const bool refused = contains(error, "entered, but we need one of type") ||
                         contains(error, "cr-response command failed") ||
                         contains(error, "The cr-response command is not supported");
    if (!tooLong && !refused && !contains(error, "is currently needed at this time")) return;
    // OpenVPN's words; the refused parameter after them may be a secret.
    std::string words = error;
    // The cut keeps the closing bracket and drops the rest: "Parameter at x (300): abc is too
    // long" becomes "Parameter at x (300)". These words go into both the log and the alert.
    if (const auto end = error.find("):"); tooLong && end != std::string::npos) words = error.substr(0, end + 1);
    addLogEntry(LogLevel::error, "Error: OpenVPN refused an answer: " + words);
    if (!tooLong && !refused) return;
    disconnect(true, tooLong ? "Answer Too Long" : "Answer Refused");
    const std::string title = platform::localizedString(tooLong ? "Answer Too Long" : "Answer Refused");
    const std::string message =
        platform::format(platform::localizedString("OpenVPN refused an answer for the connection \"%@\" (%@), so the "
                                                   "connection attempt has been ended."),
                         alertConnectionName(), words);
    showAlertWithoutWaiting(title, message);
}

// Has three outcomes: the answer is refused for its length, it is held for a static challenge, or
// the username line goes out and the password waits. Only the last one writes to OpenVPN directly
// from here.
void OpenVPNGUIConnection::sendUsername(const std::string& username, const std::string& password,
                                        const std::string& reference)
{
    onLockQueueAsync([this, username, password, reference] {
        // Both are checked before either goes: the password follows the username's confirmation.
        if (!fitsManagementParameter(username)) return refuseOverlongAnswer("user name");
        // A password found too long only after the username was confirmed would leave the login
        // half answered.
        if (!fitsManagementParameter(password)) return refuseOverlongAnswer("password");
        // answerLoginRequest uses this pair to answer a later request with the authentication
        // token, and only when the same reference asks again.
        cachedReference = reference;
        cachedUsername = username;
        if (!authRefsWithStaticChallenge) authRefsWithStaticChallenge.emplace();
        if (auto found = authRefsWithStaticChallenge->find(reference); found != authRefsWithStaticChallenge->end()) {
            const std::string challenge = found->second;
            // The entry goes before the challenge is answered, so each stored challenge serves one
            // login. The text was copied first because erasing invalidates `found`.
            authRefsWithStaticChallenge->erase(found);
            if (prefilledChallenge) {
                // The exchange empties the prefilled answer, so it is used once; a further
                // challenge is put to the user.
                const std::string answer = *std::exchange(prefilledChallenge, std::nullopt);
                sendStaticChallengeResponse(username, password, reference, answer);
                return;
            }
            // erase() returns the number removed, so this both reads the echo flag and clears it.
            const bool echo = authRefsEchoingStaticChallenge.erase(reference) > 0;
            // Waits for the main queue, so the old window is reset before the new challenge is
            // presented. The main queue must not be waiting for lockQueue at this point, or both
            // would stall.
            corvantis::syncOnMain([this] { resetStringRequestWindow(); });
            auto self = std::static_pointer_cast<OpenVPNGUIConnection>(shared_from_this());
            platform::DispatchQueue::main()->async([self, reference, challenge, username, password, echo] {
                self->presentStaticChallenge(reference, challenge, username, password, echo);
            });
            return;
        }
        if (!authRefPassword) authRefPassword.emplace();
        (*authRefPassword)[reference] = password;
        // Only the request being answered is closed; an open login for another reference stays
        // open.
        if (openLoginRequest == reference) openLoginRequest.reset();
        sendManagementLine(usernameLine(reference, username));
    });
}

void OpenVPNGUIConnection::sendPassword(const std::string& password, const std::string& reference)
{
    onLockQueueAsync([this, password, reference] {
        // The waiting password is removed before the length check, so it does not stay in memory
        // on the refusal path either. The block sends its own copy.
        if (authRefPassword) authRefPassword->erase(reference);
        if (!fitsManagementParameter(password)) return refuseOverlongAnswer("password");
        sendManagementLine("password \"" + reference + "\" \"" + quoteManagementValue(password) + "\"\n");
    });
}

// The answer is user text, so it is checked for length and escaped like a password. A refusal
// calls it only "answer".
void OpenVPNGUIConnection::sendNeedString(const std::string& value, const std::string& reference)
{
    onLockQueueAsync([this, value, reference] {
        if (!fitsManagementParameter(value)) return refuseOverlongAnswer("answer");
        sendManagementLine("needstr \"" + reference + "\" \"" + quoteManagementValue(value) + "\"\n");
    });
}

// There is no length check because the value is one of two fixed words.
void OpenVPNGUIConnection::sendNeedOK(bool ok, const std::string& reference)
{
    onLockQueueAsync([this, ok, reference] {
        sendManagementLine("needok \"" + reference + "\" \"" + (ok ? "ok" : "cancel") + "\"\n");
    });
}

// --- the requests --------------------------------------------------------------------------------

void OpenVPNGUIConnection::processPasswordRequest(const std::string& payload, const std::vector<std::string>& fields)
{
    // The kind of request is read from the first field alone, so free text in later fields, such
    // as a challenge, cannot be mistaken for a keyword.
    const std::string head = fields.empty() ? payload : fields[0];
    if (contains(head, "Auth-Token:")) {
        // A token line asks for nothing and is handled before the reference is looked for. The
        // token replaces any earlier one and serves as the password when the same login is asked
        // for again.
        if (auto match = authTokenRegex().firstMatch(payload)) authenticationToken = match->group(1);
        return;
    }
    // OpenVPN always quotes the reference; a request without one is not answered.
    const auto reference = quotedReference(payload);
    if (!reference) return;
    if (contains(head, "Verification Failed")) {
        // The refused login is over; a new request from OpenVPN opens the next one.
        openLoginRequest.reset();
        if (contains(payload, "CRV1:"))
            processDynamicChallenge(payload);
        else
            handleRefusal(*reference, head);
        return;
    }
    const bool login = contains(head, "username/password");
    if (login) {
        // Noted before any branch, so the request stays marked open until sendUsername answers it,
        // a challenge login takes it or a refusal closes it.
        openLoginRequest = *reference;
        if (*reference == kAuth && pendingChallengeUsername) {
            // The challenge is answered with this login.
            processingChallenge = false;
            openLoginRequest.reset();
            // The stored username is emptied as it is sent, so the next request for this login is
            // treated as an ordinary one.
            sendManagementLine(usernameLine(kAuth, *std::exchange(pendingChallengeUsername, std::nullopt)));
            return;
        }
    }
    // While a challenge is open, other requests get no answer, except the private key's pass
    // phrase. An unset flag counts as no challenge.
    if (processingChallenge.value_or(false) && *reference != kPrivateKey) return;
    if (!login)
        answerPasswordRequest(*reference);
    else
        answerLoginRequest(*reference, fields);
}

// Offers the saved secret once, then asks the user. The first request for a reference sends the
// saved value and records it; a second one before the connection is up finds the record, deletes
// the saved value and opens the prompt.
void OpenVPNGUIConnection::answerPasswordRequest(const std::string& reference)
{
    const auto& seen = seenPKCS11Refs.value_or(std::vector<std::string>{});
    if (reference != kPrivateKey && !hasConnected && std::find(seen.begin(), seen.end(), reference) != seen.end()) {
        // A token asks for its PIN again, without a refusal, when the one the keychain gave
        // was wrong. It is not offered again: a token locks after a few wrong ones.
        deletePassword(reference);
    } else if (keychainSupport()) {
        // An empty saved password counts as none, so the user is asked instead of an empty answer
        // being sent.
        if (auto saved = savedPassword(reference); saved && !saved->empty()) {
            sendPassword(*saved, reference);
            // handleRefusal picks its wording by this flag, and the PKCS#11 check in the log acts
            // on a wrong PIN only when it is set.
            usedKeychainLogin = true;
            if (!seenPKCS11Refs) seenPKCS11Refs.emplace();
            seenPKCS11Refs->push_back(reference);
            return;
        }
    }
    auto self = std::static_pointer_cast<OpenVPNGUIConnection>(shared_from_this());
    platform::DispatchQueue::main()->async([self, reference] { self->presentPasswordRequest(reference); });
}

// Tries the sources in a fixed order and stops at the first that fits: authentication token, web
// login username, the two web authentication kinds, saved or prefilled login, then a prompt. Any
// static challenge is stored first, because sendUsername looks it up.
void OpenVPNGUIConnection::answerLoginRequest(const std::string& reference, const std::vector<std::string>& fields)
{
    if (!authRefsWithStaticChallenge) authRefsWithStaticChallenge.emplace();
    const std::string& head = fields.front();
    // Clears what an earlier request for this reference left, so the echo setting follows the
    // current request.
    authRefsEchoingStaticChallenge.erase(reference);
    if (head.ends_with("SC:0") || head.ends_with("SC:1")) {
        std::string challenge;
        // The challenge text was cut at its commas and is joined again: fields 1 and 2 holding
        // "Enter code" and " then OK" give "Enter code, then OK".
        for (std::size_t i = 1; i < fields.size(); ++i) challenge += (i > 1 ? "," : "") + fields[i];
        (*authRefsWithStaticChallenge)[reference] = challenge;
        if (head.ends_with("SC:1")) authRefsEchoingStaticChallenge.insert(reference);
    } else if (auto text = openVPNConfiguration->getFirstParameterOfMetaCommand("static-challenge-password")) {
        (*authRefsWithStaticChallenge)[reference] = *text;
    }

    if (authenticationToken && cachedUsername && cachedReference && *cachedReference == reference) {
        // The token stands in for the whole login. Were the challenge left in place, sendUsername
        // would find it and ask the user for a response.
        authRefsWithStaticChallenge->erase(reference);
        sendUsername(*cachedUsername, *authenticationToken, *cachedReference);
        return;
    }
    if (openvpnASWebAuthUsername) {
        sendUsername(*openvpnASWebAuthUsername, "", reference);
        return;
    }
    const auto custom = openVPNConfiguration->getFirstParameterOfMetaCommand("web-authentication-custom");
    // A proxy's login is the proxy's in every mode: the web logins answer only the server's.
    if (custom == "aws" && !isProxyReference(reference)) {
        // A SAML challenge is already under way, so a repeated request must not start a second
        // one.
        if (awsSAMLChallengeInstance) return;
        addLogEntry(LogLevel::info, "Sending AWS Client VPN web authentication request...");
        addLogEntry(LogLevel::warning, "Warning: The AWS Client VPN SAML implementation is non-standard and may hang on "
                                       "network connections without working path discovery and packet fragmentation.");
        // The login is fixed text rather than the user's, and it goes out under "Auth" whatever
        // reference asked.
        sendUsername("N/A", "EFT::66240", kAuth);
        return;
    }
    if (custom == "watchguard" && !isProxyReference(reference)) {
        // No username is sent from here; the request stays noted in openLoginRequest.
        startWatchguardSAMLAuthentication();
        return;
    }

    // The password is optional inside the pair because a username can be saved without one.
    std::optional<std::pair<std::string, std::optional<std::string>>> login;
    if (keychainSupport()) {
        std::optional<ProxyServer> proxy;
        if (reference == kHTTPProxy) proxy = httpProxyServer();
        if (reference == kSOCKSProxy) proxy = socksProxyServer();
        const Keychain::Login saved = proxy ? savedProxyLogin(reference, *proxy) : savedLogin();
        if (saved.username) login.emplace(*saved.username, saved.password);
    }
    // A complete prefilled login wins over the saved one. A prefilled username alone does not; it
    // only counts further down, when nothing was saved.
    if (prefilledUsername && prefilledPassword) login.emplace(*prefilledUsername, *prefilledPassword);

    if (login && !login->first.empty()) {
        const std::string password = login->second.value_or("");
        if (!failedKeychainLogin) {
            sendUsername(login->first, password, reference);
            loginDetailsInKeychain = true;
        } else {
            // After a failed login the saved details fill the prompt instead of being sent again.
            // Clearing the flag limits this to one request.
            failedKeychainLogin = false;
            requestLogin(reference, login->first, password);
        }
        return;
    }
    if (prefilledUsername) {
        requestLogin(reference, prefilledUsername, std::nullopt);
        return;
    }
    askManagerForLogin(reference);
}

// A refusal of anything but "Auth" deletes that secret and shows an alert. A refusal of "Auth" is
// first checked for cases that resolve themselves, and only then reported to the manager.
void OpenVPNGUIConnection::handleRefusal(const std::string& reference, const std::string& head)
{
    if (reference != kAuth) {
        const std::string message =
            usedKeychainLogin.value_or(false)
                ? platform::localizedString("OpenVPN Verification Failed using the details in your keyring. Your "
                                            "keyring for this connection has been reset. Please reconnect to try "
                                            "again.")
                : platform::localizedString("OpenVPN Verification Failed. Please reconnect to try again.");
        // The refused secret is the one of this reference: a token's PIN must not be offered
        // again by itself, a token may lock after a few wrong ones.
        deletePassword(reference);
        // OpenVPN reports a refused pass phrase in its log and its state too; one alert tells it.
        if (!processedPrivateKeyError.value_or(false))
            showModalAlert(platform::localizedString("Verification Failed"), message);
        // Set even when no alert was shown, so later reports of the same failure stay quiet.
        processedPrivateKeyError = true;
        return;
    }

    // From "Verification Failed: 'Auth' ['SESSION: token expired']" the piece after 'Auth' is
    // trimmed to "SESSION: token expired", giving kind "SESSION" and detail "token expired".
    // Without a colon both stay empty.
    std::optional<std::string> kind, detail;
    if (auto reason = secondPieceAt(head, "'Auth'")) {
        const auto pieces = detail::splitAll(trimmedOf(*reason, "[]' "), ':');
        if (pieces.size() >= 2) {
            kind = pieces[0];
            detail = trimmedOf(pieces[1], " \t\n\r\v\f");
        }
    }
    // It was the token that was refused, not the user's password. Dropping it makes the next login
    // request use the other sources, so nothing is reported yet.
    if (authenticationToken) {
        authenticationToken.reset();
        return;
    }
    if (hasConnected && kind == "SESSION" && detail && contains(*detail, "expired")) return;
    // With a static challenge, the first refusal after a connection is passed over, since the
    // earlier response cannot be reused. The flag lets this happen once; the next refusal is
    // reported.
    if (hasConnected && !authFailIgnored.value_or(false) &&
        (openVPNConfiguration->existsCommand("static-challenge") ||
         openVPNConfiguration->existsMetaCommand("static-challenge-password"))) {
        authFailIgnored = true;
        return;
    }
    cachedUsername.reset();
    cachedReference.reset();
    reportAuthenticationFailure();
}

void OpenVPNGUIConnection::presentPasswordRequest(const std::string& reference)
{
    auto window = prompts ? prompts->makePasswordPrompt() : nullptr;
    // The member already holds the new window, or null, when the old one closes. The old prompt is
    // closed even if no new one could be made.
    if (auto old = std::exchange(passwordWindow, window)) old->close();
    if (!window) return;
    window->setUp(std::static_pointer_cast<OpenVPNGUIConnection>(shared_from_this()), reference);
    window->show();
}

// --- seams ---------------------------------------------------------------------------------------

bool OpenVPNGUIConnection::keychainSupport() const
{
    return UserSettings::shared()->keyChainSupport.wrappedValue();
}

std::optional<std::string> OpenVPNGUIConnection::savedPassword(const std::string& reference) const
{
    return Keychain::password(vpnProtocol, reference, uid);
}

Keychain::Login OpenVPNGUIConnection::savedLogin() const
{
    return Keychain::login(vpnProtocol, uid);
}

// The caller passes a server only for the two proxy references, so whatever is not SOCKS is HTTP
// here.
Keychain::Login OpenVPNGUIConnection::savedProxyLogin(const std::string& reference, const ProxyServer& proxy) const
{
    if (reference == kSOCKSProxy) return Keychain::socksProxyLogin(proxy.host, proxy.port);
    return Keychain::httpProxyLogin(proxy.host, proxy.port);
}

corvantis::crypto::IdentityList OpenVPNGUIConnection::keychainIdentities(KeychainDomain domain) const
{
    return Keychain::identities(domain);
}

// Proxy logins are stored by host and port, so with no known server there is nothing to find and
// the function returns. It must not fall through to the last line, which deletes by connection and
// reference.
void OpenVPNGUIConnection::deletePassword(const std::string& reference)
{
    if (reference == kHTTPProxy) {
        if (auto proxy = httpProxyServer()) Keychain::deleteHTTPProxyLogin(proxy->host, proxy->port);
        return;
    }
    if (reference == kSOCKSProxy) {
        if (auto proxy = socksProxyServer()) Keychain::deleteSOCKSProxyLogin(proxy->host, proxy->port);
        return;
    }
    Keychain::deletePassword(vpnProtocol, reference, uid);
}

void OpenVPNGUIConnection::askManagerForLogin(const std::string& reference)
{
    // The manager is held weakly and may be gone; then no prompt is raised.
    auto manager = delegate.lock();
    if (!manager) return;
    manager->requestLogin(shared_from_this(), reference, "", "");
}

void OpenVPNGUIConnection::reportAuthenticationFailure()
{
    // The cast gives null both for an expired delegate and for one that is not a
    // VPNConnectionManager, so neither gets the report.
    if (auto manager = std::dynamic_pointer_cast<VPNConnectionManager>(delegate.lock()))
        manager->handleAuthenticationFailure(shared_from_this());
}

} // namespace tamberlyn
