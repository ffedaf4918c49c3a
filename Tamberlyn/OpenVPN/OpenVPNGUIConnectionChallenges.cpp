// Challenges: the static challenge packed into the password, the CRV1 dynamic challenge that
// restarts the login, the challenge text answered with "cr-response", and the string prompt that
// asks for each.
#include "Tamberlyn/OpenVPN/OpenVPNGUIConnection.hpp"
#include "Tamberlyn/OpenVPN/OpenVPNLogPatterns.hpp"
#include "Tamberlyn/OpenVPN/internal/TextPieces.hpp"

#include "CorvantisCore/Core/DataEncodings.hpp"
#include "CorvantisCore/Core/DispatchHelpers.hpp"
#include "CorvantisCrypto/Certificates/Base64.hpp"
#include "Tamberlyn/WebAuth/FIDO/FIDORequest.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/LocalizedString.hpp"

#include <algorithm>

namespace tamberlyn {

namespace {

// Takes a server's challenge from its raw payload to a reply on OpenVPN's management interface.
// Flags and configuration decide whether a dynamic challenge goes to web sign-in, a security key,
// a text prompt, a prefilled answer or an immediate empty reply. Prompts report back through the
// answered and cancelled methods, which drop the window and pass the answer to a send method.
// Those methods do their work on lockQueue and check lengths before storing or sending. Login
// answers leave the password in authRefPassword and send only the user name, while
// openLoginRequest tells whether OpenVPN is waiting for it.
std::string base64OfText(const std::string& text)
{
    return corvantis::crypto::base64Encoded(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Compares whole entries, so "R" is not found inside a longer flag.
bool hasFlag(const std::vector<std::string>& flags, std::string_view flag)
{
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

// The name stands between double quotes on a single command line, hence the quoting helper; the
// final newline is what ends the command.
std::string usernameLine(const std::string& reference, const std::string& username)
{
    return "username \"" + reference + "\" \"" + OpenVPNGUIConnection::quoteManagementValue(username) + "\"\n";
}

} // namespace

// --- answers -------------------------------------------------------------------------------------

void OpenVPNGUIConnection::sendStaticChallengeResponse(const std::string& username, const std::string& password,
                                                       const std::string& reference, const std::string& response)
{
    // Everything is captured by value, as the prompt that supplied the strings may be gone by the
    // time the block runs.
    onLockQueueAsync([this, username, password, reference, response] {
        processingChallenge = false;
        // The number of parameters picks the packing. For password "pw" and answer "123", none
        // gives "SCRV1:cHc=:MTIz", one gives "pw123", and two or more put the second parameter in
        // between, so that "-" gives "pw-123". Base64 keeps a colon in either part from being
        // taken for a separator.
        const auto parameters = openVPNConfiguration->getMetaCommand("static-challenge-password");
        std::string packed;
        if (!parameters || parameters->empty())
            packed = "SCRV1:" + base64OfText(password) + ":" + base64OfText(response);
        else if (parameters->size() == 1)
            packed = password + response;
        else
            packed = password + (*parameters)[1] + response;
        // Both checks come before the password is stored, so a refused answer leaves no new entry
        // behind. The packed form is measured, not what the user typed, because that is the length
        // OpenVPN has to accept.
        if (!fitsManagementParameter(username)) return refuseOverlongAnswer("user name");
        if (!fitsManagementParameter(packed)) return refuseOverlongAnswer("password with the challenge answer");
        if (!authRefPassword) authRefPassword.emplace();
        (*authRefPassword)[reference] = packed;
        // Another login request may be open by now; only the one being answered is closed.
        if (openLoginRequest == reference) openLoginRequest.reset();
        sendManagementLine(usernameLine(reference, username));
    });
}

void OpenVPNGUIConnection::sendDynamicChallengeResponse(const std::string& username, const std::string& response,
                                                        const std::string& stateId)
{
    onLockQueueAsync([this, username, response, stateId] {
        // The state id ties the answer to its challenge: id "ab12" with answer "123456" becomes
        // "CRV1::ab12::123456".
        const std::string password = "CRV1::" + stateId + "::" + response;
        // The same method serves typed answers and security keys; a matching state id tells which
        // it was, so that a refusal can say what was too long.
        const bool securityKey = securityKeyStateId == stateId;
        if (!fitsManagementParameter(username)) return refuseOverlongAnswer("user name", securityKey);
        if (!fitsManagementParameter(password))
            return refuseOverlongAnswer(securityKey ? "security key's answer" : "challenge answer", securityKey);
        if (!authRefPassword) authRefPassword.emplace();
        (*authRefPassword)["Auth"] = password;
        // The challenge ended OpenVPN's login; the answer logs in again once OpenVPN asks.
        if (openLoginRequest != "Auth") {
            // Only the user name needs parking, since the password is already stored.
            // processingChallenge stays set, as the answer has not gone out yet.
            pendingChallengeUsername = username;
            return;
        }
        // OpenVPN is already asking, so the request is marked as answered and the challenge as
        // finished before the line is sent.
        openLoginRequest.reset();
        processingChallenge = false;
        sendManagementLine(usernameLine("Auth", username));
    });
}

void OpenVPNGUIConnection::sendChallengeTextResponse(const std::string& response)
{
    onLockQueueAsync([this, response] {
        // OpenVPN takes the answer in base64, a third longer.
        const std::string encoded = base64OfText(response);
        // The encoded length is what counts: 6 characters become 8, and 7 become 12 with padding.
        // No stored password or login request is involved in this kind of answer.
        if (!fitsManagementParameter(encoded)) return refuseOverlongAnswer("challenge answer");
        sendManagementLine("cr-response " + encoded + "\n");
    });
}

// --- the dynamic challenge -----------------------------------------------------------------------

void OpenVPNGUIConnection::processDynamicChallenge(const std::string& payload)
{
    // The groups are, in order, the comma-separated flags, the state id, the user name in base64
    // and the challenge text. A payload of another shape is ignored without ending the connection.
    const auto match = crv1ChallengeRegex().firstMatch(payload);
    if (!match) return;
    const auto flags = detail::splitAll(match->group(1), ',');
    const std::string stateId = match->group(2);
    const std::string text = match->group(4);

    // Tested before the user name is decoded and the flags are read, so neither can stop or
    // redirect a web sign-in. The text is passed on as the URL to open.
    if (openVPNConfiguration->getFirstParameterOfMetaCommand("web-authentication-custom") == "aws") {
        processingChallenge = true;
        processAWSChallenge(stateId, text);
        return;
    }
    // Two steps can fail, the base64 and the UTF-8 conversion. Both lead to a disconnect, because
    // every answer below has to send this name back.
    const auto bytes = corvantis::crypto::base64Decoded(match->group(3));
    const auto username = bytes ? corvantis::utf8String(*bytes) : std::nullopt;
    if (!username) {
        addLogEntry(LogLevel::error, "Error: Invalid challenge request received from the server");
        disconnect(true, "Challenge Error");
        return;
    }
    // This has to come before the plain "R" test: next to "U2F" that flag selects registration,
    // and on its own it asks for a typed response.
    if (hasFlag(flags, "U2F")) {
        std::string scheme = openVPNConfiguration->vpnProtocol.value_or("vpn") + "://";
        if (auto configured = openVPNConfiguration->getFirstParameterOfMetaCommand("U2FURIScheme"))
            scheme = *configured == "none" ? std::string() : *configured + "://";
        // A configured origin wins over the endpoint, and the endpoint's cached domain over its
        // server entry. An empty host is refused, since the key's answer is made for this origin.
        std::optional<std::string> host = openVPNConfiguration->getFirstParameterOfMetaCommand("FIDOServerOrigin");
        if (!host && endpoint) host = endpoint->cachedDomain ? endpoint->cachedDomain : endpoint->server;
        if (!host || host->empty()) {
            addLogEntry(LogLevel::error, "FIDO Error: Invalid server origin");
            disconnect(true, "FIDO Error");
            return;
        }
        const bool registration = hasFlag(flags, "R");
        const std::string origin = scheme + *host;
        std::shared_ptr<FIDORequest> request;
        if (registration)
            request = FIDORegistrationRequest::create(FIDOMode::u2f, text, origin, *username);
        else
            request = FIDOAuthenticationRequest::create(FIDOMode::u2f, text, origin, *username);
        // Checked before the challenge is marked as in progress, so a request that cannot be built
        // leaves neither processingChallenge nor securityKeyStateId changed.
        if (!request) {
            addLogEntry(LogLevel::error, "FIDO Error: Invalid request received from server");
            disconnect(true, "FIDO Error");
            return;
        }
        processingChallenge = true;
        securityKeyStateId = stateId;
        // The lambda may capture locals by reference only because this call waits for the main
        // thread to finish it.
        corvantis::syncOnMain([&] { presentSecurityKeyRequest(stateId, origin, request, *username, registration); });
        return;
    }
    if (hasFlag(flags, "R")) {
        processingChallenge = true;
        // The prefilled answer is taken out as it is used, so a second challenge, for instance
        // after a wrong code, reaches the user instead of repeating it.
        if (prefilledChallenge) {
            const std::string answer = *std::exchange(prefilledChallenge, std::nullopt);
            sendDynamicChallengeResponse(*username, answer, stateId);
            return;
        }
        corvantis::syncOnMain([&] { presentDynamicChallenge(stateId, text, *username); });
        return;
    }
    // Without "R" the server expects no input, so the state id goes back with an empty answer, as
    // in "CRV1::ab12::".
    sendDynamicChallengeResponse(*username, "", stateId);
}

// Must run on the main thread. A previous key window is closed first, so two never scan at once,
// and the new one is fully set up before it starts. The state id handed to it comes back as the
// reference of the answer.
void OpenVPNGUIConnection::presentSecurityKeyRequest(const std::string& stateId, const std::string& origin,
                                                     const std::shared_ptr<FIDORequest>& request,
                                                     const std::string& username, bool registration)
{
    if (auto old = std::exchange(u2fWindow, nullptr)) old->close();
    auto window = prompts ? prompts->makeSecurityKeyPrompt() : nullptr;
    if (!window) return;
    u2fWindow = window;
    std::shared_ptr<ChallengeRequestDelegate> self = std::static_pointer_cast<OpenVPNGUIConnection>(shared_from_this());
    window->setUp(self, stateId, username, origin, request, registration);
    window->setTexts("Tamberlyn - " + name(), platform::localizedString("FIDO Authentication Requested"),
                     platform::localizedString("The server is requesting FIDO authentication. Please connect your "
                                               "FIDO security key to continue. If your key has a button or gold "
                                               "disk, tap it now."),
                     platform::localizedString("Scanning for security key..."));
    window->startProgressAnimation();
    window->showAndStart();
}

// --- the string prompt ---------------------------------------------------------------------------

namespace {

// Gives null both for no window and for a window of another kind, so callers need just one check.
std::shared_ptr<StringPrompt> stringPrompt(const std::shared_ptr<ConnectionWindow>& window)
{
    return std::dynamic_pointer_cast<StringPrompt>(window);
}

} // namespace

// Closes the old prompt before asking for a new one. Without a prompt factory the member ends up
// null, which the present methods treat as nothing to show.
void OpenVPNGUIConnection::resetStringRequestWindow()
{
    if (auto old = std::exchange(stringRequestWindow, nullptr)) old->close();
    if (prompts) stringRequestWindow = prompts->makeStringPrompt();
}

// Uses the window that is already there and does not make one, so resetStringRequestWindow has to
// come first. The password travels through the prompt because it is packed together with the
// answer afterwards.
void OpenVPNGUIConnection::presentStaticChallenge(const std::string& reference, const std::string& message,
                                                  const std::string& username, const std::string& password, bool echo)
{
    auto prompt = stringPrompt(stringRequestWindow);
    if (!prompt) return;
    prompt->setUp(std::static_pointer_cast<OpenVPNGUIConnection>(shared_from_this()), reference, "staticchallenge",
                  message, username, password);
    prompt->setAnswerShown(echo);
    prompt->show();
}

// Starts with a fresh window, so nothing typed for an earlier challenge carries over. The state id
// serves as the prompt's reference, and challengeAnswered passes it on as the state id again.
void OpenVPNGUIConnection::presentDynamicChallenge(const std::string& stateId, const std::string& message,
                                                   const std::string& username)
{
    resetStringRequestWindow();
    auto prompt = stringPrompt(stringRequestWindow);
    if (!prompt) return;
    prompt->setUp(std::static_pointer_cast<OpenVPNGUIConnection>(shared_from_this()), stateId, "challenge", message,
                  username, std::nullopt);
    prompt->show();
}

// Reuses a window that is already waiting and makes one only when there is none, unlike the
// dynamic and info challenges, which always replace it.
void OpenVPNGUIConnection::presentStringRequest(const std::string& reference, const std::string& message)
{
    auto prompt = stringPrompt(stringRequestWindow);
    if (!prompt) {
        resetStringRequestWindow();
        prompt = stringPrompt(stringRequestWindow);
        if (!prompt) return;
    }
    prompt->setUp(std::static_pointer_cast<OpenVPNGUIConnection>(shared_from_this()), reference, "normal", message,
                  std::nullopt, std::nullopt);
    prompt->show();
}

// The reference is a fixed word because the answer goes out as "cr-response", which carries none.
void OpenVPNGUIConnection::presentInfoChallenge(const std::string& message)
{
    resetStringRequestWindow();
    auto prompt = stringPrompt(stringRequestWindow);
    if (!prompt) return;
    prompt->setUp(std::static_pointer_cast<OpenVPNGUIConnection>(shared_from_this()), "infochallenge", "infochallenge",
                  message, std::nullopt, std::nullopt);
    prompt->show();
}

// The prompt's answers arrive on the main thread; the window that gave one is done with.
void OpenVPNGUIConnection::stringRequestAnswered(const std::string& answer, const std::string& reference)
{
    // The member is cleared before the answer is sent, so a request that follows finds no old
    // window and makes its own.
    stringRequestWindow.reset();
    sendNeedString(answer, reference);
}

// Cancelling any string prompt gives up the whole connection, with the prompt's reason passed
// along.
void OpenVPNGUIConnection::stringRequestCancelled(const std::string& reason)
{
    stringRequestWindow.reset();
    disconnect(true, reason);
}

void OpenVPNGUIConnection::challengeAnswered(const std::optional<std::string>& username, const std::string& response,
                                             const std::string& reference)
{
    // The security-key window answers from its own thread; the prompts belong to the main one.
    if (platform::DispatchQueue::isMainThread())
        stringRequestWindow.reset();
    else
        platform::DispatchQueue::main()->async([weak = weak_from_this(), this] {
            // The raw pointer is used only while the locked one keeps the connection alive; if it
            // is gone by then, there is no member left to clear.
            if (auto alive = weak.lock()) stringRequestWindow.reset();
        });
    // Does not wait for the window to be cleared, since sending has its own queue. A missing user
    // name is sent as an empty one.
    sendDynamicChallengeResponse(username.value_or(""), response, reference);
}

// Clears the window directly, without the thread check of challengeAnswered, so it must be called
// on the main thread. Missing values become empty strings, which are packed like any others.
void OpenVPNGUIConnection::staticChallengeAnswered(const std::optional<std::string>& username,
                                                   const std::optional<std::string>& password,
                                                   const std::string& reference, const std::string& response)
{
    stringRequestWindow.reset();
    sendStaticChallengeResponse(username.value_or(""), password.value_or(""), reference, response);
}

// Only the text goes on: this answer belongs to a login already under way and needs neither a user
// name nor a reference.
void OpenVPNGUIConnection::infoChallengeAnswered(const std::string& response)
{
    stringRequestWindow.reset();
    sendChallengeTextResponse(response);
}

} // namespace tamberlyn
