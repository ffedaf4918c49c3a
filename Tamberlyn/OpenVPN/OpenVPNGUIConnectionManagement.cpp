// OpenVPN's real-time messages and command answers: split by name and handled, the small
// handlers here, the large ones where they live.
#include "Tamberlyn/OpenVPN/OpenVPNGUIConnection.hpp"
#include "Tamberlyn/OpenVPN/OpenVPNLogPatterns.hpp"
#include "Tamberlyn/OpenVPN/internal/TextPieces.hpp"

#include "CorvantisCore/Core/DispatchHelpers.hpp"
#include "CorvantisCrypto/Certificates/Certificate.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/DispatchWorkItem.hpp"
#include "CorvantisCore/Core/DataEncodings.hpp"

#include <algorithm>
#include <charconv>

namespace tamberlyn {

namespace {

// Turns lines from OpenVPN's management interface into state changes, user prompts and answer
// lines. processManagementMessage splits a line into name, payload and comma fields and picks the
// handler by name; handlers that answer OpenVPN write through sendManagementLine. Some state
// outlives a message: an endpoint put aside by one REMOTE request is taken up by the next, an
// accepted server certificate is remembered together with its host, and a hold with a pause leaves
// a cancellable work item behind. Prompts and browser work go through syncOnMain, which is why
// their lambdas can capture locals by reference.
bool contains(std::string_view text, std::string_view piece)
{
    return text.find(piece) != std::string_view::npos;
}

// A decimal with an optional sign; none for anything else.
std::optional<std::int64_t> signedDecimal(std::string_view text)
{
    // std::from_chars takes a minus sign but no plus, so one plus is removed by hand. "+5" gives 5
    // and "-3" gives -3, while "++5" is turned down by the next check.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both tests are needed: the error covers text without digits and values beyond 64 bits, the
    // end pointer covers trailing text, so "12s" gives none instead of 12.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string trimmedSpace(std::string_view text)
{
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// The text between the first and second "'" (the second piece of a split at every "'").
std::optional<std::string> secondQuotedPiece(const std::string& text)
{
    // Given "Need 'token' confirmation" the pieces are "Need ", "token" and " confirmation", so
    // index 1 is the quoted name. Text without a quote has one piece and gives none.
    const auto pieces = detail::splitAll(text, '\'');
    if (pieces.size() < 2) return std::nullopt;
    return pieces[1];
}

// Split at the first `count` colons, empty pieces dropped.
std::vector<std::string> splitAtColons(const std::string& text, int count)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (int i = 0; i < count; ++i) {
        const auto at = text.find(':', start);
        if (at == std::string::npos) break;
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    pieces.push_back(text.substr(start));
    // Dropping empty pieces moves later ones down an index, and empty text gives an empty vector,
    // so callers check the size before they index.
    std::erase_if(pieces, [](const std::string& piece) { return piece.empty(); });
    return pieces;
}

std::vector<std::string> commaFlags(const std::string& text)
{
    // "R,,E" gives "R" and "E"; an empty flag list gives no flags at all, not one empty flag.
    auto flags = detail::splitAll(text, ',');
    std::erase_if(flags, [](const std::string& flag) { return flag.empty(); });
    return flags;
}

bool hasFlag(const std::vector<std::string>& flags, std::string_view flag)
{
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

// "https://..." with a host part; nothing else is handed to a browser.
bool isHTTPSURL(const std::string& text)
{
    // The prefix is 8 characters long, so a size above 8 means at least one character follows it.
    if (!text.starts_with("https://") || text.size() <= 8) return false;
    // The parameter is an unsigned char so that bytes from 0x80 up compare as large values. As a
    // signed char they would be negative and be refused along with the control characters.
    return std::none_of(text.begin(), text.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; });
}

// Whether a host may stand as one word of a management line.
bool isSafeManagementWord(const std::string& text)
{
    // The host goes unquoted into "remote MOD host port protocol". A blank would shift the
    // parameters after it, a line break would end the command early, and quotes and backslashes
    // have a meaning to OpenVPN's parser.
    return !text.empty() && std::none_of(text.begin(), text.end(), [](unsigned char c) {
        return c <= ' ' || c == 0x7f || c == '"' || c == '\'' || c == '\\';
    });
}

// "udp", "udp4", "udp6" and the tcp forms compared by kind only.
std::string transportKind(const std::string& transport)
{
    if (transport.starts_with("tcp")) return "tcp";
    if (transport.starts_with("udp")) return "udp";
    // Other names come back unchanged and so match only themselves.
    return transport;
}

} // namespace

void OpenVPNGUIConnection::processManagementMessage(const std::string& received)
{
    std::string_view line = received;
    // The marker of a real-time message is optional here, so ">STATE:..." and "SUCCESS: ..." take
    // the same path. A line without a colon is ignored.
    if (line.starts_with('>')) line.remove_prefix(1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string name(line.substr(0, colon));
    const std::string payload(line.substr(colon + 1));
    // Handlers whose text may itself hold commas get the whole payload; the others get fields, or
    // only the first field, which ends at the first comma. The branches that read fields[0] need
    // splitAll to give at least one piece, even for an empty payload.
    const auto fields = detail::splitAll(payload, ',');

    if (name == "STATE") {
        processStateMessage(fields);
    } else if (name == "HOLD") {
        processHoldMessage(fields[0]);
    } else if (name == "SUCCESS") {
        processSuccessMessage(fields[0]);
    } else if (name == "ERROR") {
        processManagementError(payload);
    } else if (name == "LOG") {
        if (fields.size() > 2) processLogMessage(fields);
    } else if (name == "PASSWORD") {
        processPasswordRequest(payload, fields);
    } else if (name == "ECHO") {
        // The echo handler gets the line with its name still on it, because its pattern is matched
        // against the line as a whole.
        processEchoMessage(std::string(line));
    } else if (name == "PKCS11ID-COUNT") {
        processPKCS11IDCount(fields[0]);
    } else if (name == "PKCS11ID-ENTRY") {
        processPKCS11IDEntry(fields);
    } else if (name == "NEED-OK") {
        processNeedOK(fields[0]);
    } else if (name == "NEED-STR") {
        processNeedString(fields[0]);
    } else if (name == "INFOMSG") {
        processInfoMessage(payload);
    } else if (name == "SERVER_CERT") {
        processServerCertificate(fields[0]);
    } else if (name == "NEED-CERTIFICATE") {
        processNeedCertificate();
    } else if (name == "RSA_SIGN") {
        processRSASign(fields[0]);
    } else if (name == "PK_SIGN") {
        processPKSign(fields);
    } else if (name == "REMOTE") {
        processRemoteRequest(fields);
    } else if (name == "CLOSETUN") {
        processCloseTun();
    }
}

void OpenVPNGUIConnection::processStateMessage(const std::vector<std::string>& fields)
{
    // The delegate hears of the state before this object acts on it. shared_from_this() throws
    // when no shared_ptr owns the object, hence the test for an expired weak pointer first.
    if (fields.size() >= 2)
        if (auto owner = delegate.lock(); owner && !weak_from_this().expired())
            owner->managementStateReported(fields[1], shared_from_this());
    // CONNECTED names the server's address fifth; recorded before the connected work reads it.
    // A reconnect may reach a server of the other family, so that one's old address goes.
    if (fields.size() >= 5 && fields[1] == "CONNECTED")
        if (auto server = corvantis::IPAddress::fromString(fields[4])) {
            // One family's address is set and the other's cleared in the same step, so after a
            // move from an IPv4 to an IPv6 server only the IPv6 address remains. A field that does
            // not parse leaves both as they were.
            const bool v4 = server->family() == corvantis::IPAddress::Family::IPv4;
            (v4 ? serverExternalIPv4Address : serverExternalIPv6Address) = server;
            (v4 ? serverExternalIPv6Address : serverExternalIPv4Address).reset();
        }
    // The first field is not used. Trailing fields that OpenVPN left out are passed on as nullopt,
    // which keeps them apart from fields that were sent empty.
    if (fields.size() >= 4)
        processStateChange(fields[1], fields[2], fields[3]);
    else if (fields.size() == 3)
        processStateChange(fields[1], fields[2], std::nullopt);
    else if (fields.size() == 2)
        processStateChange(fields[1], std::nullopt, std::nullopt);
}

void OpenVPNGUIConnection::processHoldMessage(const std::string& text)
{
    if (!contains(text, "Waiting for hold release")) return;
    const auto parts = detail::splitAll(text, ':');
    // "Waiting for hold release:10" ends in the piece "10" and waits 10 seconds. Without a number
    // the last piece is the sentence itself, which is no decimal, so the wait is 0 and the release
    // is immediate.
    scheduleHoldRelease(signedDecimal(parts.back()).value_or(0));
}

void OpenVPNGUIConnection::processSuccessMessage(const std::string& answer)
{
    // Answers carry no hint of the command they belong to, so they are told apart by their
    // wording. For "pid=1234" the piece after the last equals sign is stored; one that is no
    // decimal leaves the earlier pid in place.
    if (contains(answer, "pid=")) {
        const auto parts = detail::splitAll(answer, '=');
        if (parts.size() >= 2)
            if (auto pid = signedDecimal(parts.back())) openVPNPid = pid;
    } else if (contains(answer, "username entered")) {
        // OpenVPN has taken the user name and now waits for the password. The quoted name, "Auth"
        // in "'Auth' username entered", is the key under which the password was kept; with no
        // entry for it nothing is sent.
        const auto reference = secondQuotedPiece(answer);
        if (!reference) return;
        const std::string trimmed = trimmedSpace(*reference);
        if (!authRefPassword) return;
        if (auto found = authRefPassword->find(trimmed); found != authRefPassword->end())
            sendPassword(found->second, trimmed);
    }
}

void OpenVPNGUIConnection::processEchoMessage(const std::string& line)
{
    auto match = echoRegex().firstMatch(line);
    if (!match) return;
    // Values with the same key are appended in order of arrival, so a value sent over several echo
    // lines is put together again.
    if (!openvpnASEchoPullData) openvpnASEchoPullData.emplace();
    (*openvpnASEchoPullData)[match->group(2)] += match->group(4);
}

void OpenVPNGUIConnection::processNeedOK(const std::string& field)
{
    std::string head = field;
    std::optional<std::string> message;
    if (contains(head, "MSG:")) {
        const auto at = head.find("MSG:");
        // The second piece of a split at every "MSG:".
        const auto next = head.find("MSG:", at + 4);
        // For "Need 'x' confirmation MSG:Insert it" the message is "Insert it" and the head keeps
        // only what stands before the marker, so quotes inside the message cannot be taken for the
        // request name.
        message = head.substr(at + 4, next == std::string::npos ? std::string::npos : next - at - 4);
        head = head.substr(0, at);
    }
    const auto request = secondQuotedPiece(head);
    if (!request) return;
    if (!message)
        message = "The OpenVPN server you are connecting to requires that you acknowledge \"" + *request + "\".";
    // This replaces even a message the server sent, so a token prompt reads the same and names the
    // connection.
    if (*request == "token-insertion-request")
        message = "Please enter your PKCS#11 token or smartcard to use for authentication for the connection \"" +
                  this->name() + "\" and click OK.";
    if (delegate.lock()) showAcknowledgementPrompt(*request, *message);
}

void OpenVPNGUIConnection::processNeedString(const std::string& field)
{
    if (contains(field, "Need 'pkcs11-id-request' string")) {
        // The id request is not put to the user directly. Asking for the count brings a
        // PKCS11ID-COUNT answer, which has its own handler.
        sendManagementLine("pkcs11-id-count\n");
        return;
    }
    std::string head = field;
    std::optional<std::string> message;
    if (const auto at = field.find("MSG:"); at != std::string::npos) {
        // Cut before the name is looked up, so a quoted word in the message is not mistaken for
        // it.
        head = field.substr(0, at);
        message = field.substr(at + 4);
    }
    const auto request = secondQuotedPiece(head);
    if (!request) return;
    if (!message)
        message = "The OpenVPN server you are connecting to requires that you enter a \"" + *request + "\" below.";
    corvantis::syncOnMain([&] {
        // A window left from an earlier request is closed before a new one is shown. The member is
        // emptied first, so whatever close() sets off finds no window there.
        if (auto window = std::exchange(stringRequestWindow, nullptr)) window->close();
    });
    corvantis::syncOnMain([&] { presentStringRequest(*request, *message); });
}

void OpenVPNGUIConnection::processInfoMessage(const std::string& payload)
{
    // Only the first colon separates here, so pieces[1] holds the rest whole, including the colons
    // of a URL.
    const auto pieces = splitAtColons(payload, 1);
    const std::string type = pieces.empty() ? std::string() : pieces[0];
    if (type == "CR_TEXT") {
        processChallengeTextRequest(payload);
    } else if (type == "OPEN_URL") {
        processOpenURLRequest(pieces);
    } else if (type == "WEB_AUTH") {
        processWebAuthRequest(pieces);
    } else if (type == "PROXY_URL") {
        addLogEntry(LogLevel::error, "Error: Proxy URLs in information request are not supported.");
        disconnect(true, "Proxy URL Error");
    } else if (type != "ACL_ID") {
        // Unknown types are logged and the connection goes on; ACL_ID is passed over without a log
        // entry.
        addLogEntry(LogLevel::error, "Warning: Unknown information request received from server.");
    }
}

void OpenVPNGUIConnection::processChallengeTextRequest(const std::string& payload)
{
    // "CR_TEXT:R,E:Enter code" gives the type, the flags "R,E" and the text "Enter code"; further
    // colons stay in the text.
    const auto parts = splitAtColons(payload, 2);
    const auto flags = parts.size() >= 2 ? commaFlags(parts[1]) : std::vector<std::string>{};
    const std::string text = parts.size() >= 3 ? parts[2]
                                               : "The OpenVPN server you are connecting to requires that you "
                                                 "enter a two-factor response below.";
    // R marks a challenge that expects a response. Without it nothing is shown or sent.
    if (!hasFlag(flags, "R")) return;
    if (prefilledChallenge) {
        // The prefilled answer is taken out as it is used, so a second challenge in the same
        // connection asks the user instead of repeating a spent code.
        const std::string answer = *std::exchange(prefilledChallenge, std::nullopt);
        sendChallengeTextResponse(answer);
        return;
    }
    corvantis::syncOnMain([&] { presentInfoChallenge(text); });
}

void OpenVPNGUIConnection::processOpenURLRequest(const std::vector<std::string>& pieces)
{
    if (pieces.size() >= 2 && isHTTPSURL(pieces[1])) {
        addLogEntry(LogLevel::error, "URL authentication request received from server. Attempting to load URL...");
        corvantis::syncOnMain([&] { openURL(pieces[1]); });
    } else {
        addLogEntry(LogLevel::error, "Error: Invalid URL in information request received from server.");
        disconnect(true, "Open URL Error");
    }
}

void OpenVPNGUIConnection::processWebAuthRequest(const std::vector<std::string>& pieces)
{
    const auto formatError = [this] {
        addLogEntry(LogLevel::error, "Error: Invalid Web Auth format in information request received from server.");
        disconnect(true, "Web Auth Format Error");
    };
    if (pieces.size() < 2) return formatError();
    const auto split = pieces[1].find(':');
    if (split == std::string::npos) return formatError();
    const auto flags = commaFlags(pieces[1].substr(0, split));
    const std::string url = pieces[1].substr(split + 1);
    const bool hidden = hasFlag(flags, "hidden");
    // No flags at all counts as external. "hidden" or "internal" alone makes this false, and an
    // explicit "external" wins over both.
    const bool external = hasFlag(flags, "external") || (!hidden && !hasFlag(flags, "internal"));
    if (!isHTTPSURL(url)) {
        addLogEntry(LogLevel::error, "Error: Invalid URL in information request received from server.");
        disconnect(true, "Web Auth URL Error");
        return;
    }
    std::string method = openVPNConfiguration->getFirstParameterOfMetaCommand("web-authentication-method").value_or("auto");
    // A configured "external" or "internal" overrides the server's flags. For any other value, or
    // none, the flags decide: external gives "auto", the rest "internal".
    if (method != "external" && method != "internal") method = external ? "auto" : "internal";
    // An absent setting is an empty optional, which differs from "false", so sessions are
    // ephemeral unless the configuration says exactly "false".
    const bool ephemeral =
        openVPNConfiguration->getFirstParameterOfMetaCommand("web-authentication-ephemeral") != "false";
    addLogEntry(LogLevel::error, "Web Auth authentication request received from server. Attempting to load URL...");
    corvantis::syncOnMain([&] { beginWebAuthentication(url, method, hidden, ephemeral); });
}

void OpenVPNGUIConnection::processServerCertificate(const std::string& field)
{
    std::string_view text = field;
    while (text.starts_with('"')) text.remove_prefix(1);
    while (text.ends_with('"')) text.remove_suffix(1);
    // Each path from here sends exactly one verifyserver answer, as OpenVPN waits for it. Data
    // that does not decode or parse ends in a null certificate and is answered with fail.
    const auto bytes = corvantis::fromBase64URLSafeEncoded(text);
    auto certificate = bytes ? corvantis::crypto::Certificate::fromPemOrDERData(*bytes) : nullptr;
    if (!certificate) return sendManagementLine("verifyserver fail\n");
    serverCertificate = certificate;
    // The endpoint OpenVPN is on; the first remote before any was chosen.
    std::optional<std::string> host;
    if (endpoint)
        host = endpoint->server;
    else if (auto first = openVPNConfiguration->server())
        host = first->address;
    if (!host) return sendManagementLine("verifyserver fail\n");
    // An earlier acceptance holds for the same certificate from the same host only.
    if (corvantis::crypto::Certificate::optionalEquals(trustedServerCertificate, certificate) &&
        trustedServerCertificateHost == host)
        return sendManagementLine("verifyserver ok\n");
    if (serverCertificateTrusted(*certificate, *host)) {
        // Certificate and host are stored as a pair, since the shortcut above compares both. The
        // same certificate from another host goes through the full check again.
        trustedServerCertificate = certificate;
        trustedServerCertificateHost = host;
        sendManagementLine("verifyserver ok\n");
    } else {
        sendManagementLine("verifyserver fail\n");
    }
}

void OpenVPNGUIConnection::processRemoteRequest(const std::vector<std::string>& fields)
{
    // OpenVPN's current entry: host, port, protocol. Its "remote MOD" keeps the entry's own
    // protocol, so an endpoint of another protocol waits for an entry that has it.
    const std::string current = fields.size() >= 3 ? transportKind(fields[2]) : std::string();
    // An endpoint put aside by the last request comes first and is cleared here, so it is not
    // picked twice. With one in hand the search below is skipped.
    std::shared_ptr<Endpoint> chosen = std::exchange(pendingRemoteEndpoint, nullptr);
    // Bounds the search even if nextEndpoint() keeps handing out names that are refused: with 3
    // configured endpoints it ends after 4 tries.
    const std::size_t limit = configuredEndpoints().size() + 1;
    for (std::size_t tries = 0; !chosen && tries < limit; ++tries) {
        chosen = nextEndpoint();
        if (chosen && !isSafeManagementWord(chosen->server)) {
            addLogEntry(LogLevel::error, "Refusing a remote server name that holds blanks, quotes or control characters.");
            failedEndpoints.push_back(chosen);
            chosen = nullptr;
        } else if (chosen && !fitsManagementParameter(chosen->server)) {
            addLogEntry(LogLevel::error, "Refusing a remote server name longer than the " +
                                             std::to_string(managementParameterLimit) +
                                             " bytes that OpenVPN's management interface takes.");
            failedEndpoints.push_back(chosen);
            chosen = nullptr;
        }
    }
    // Stored before any answer goes out, because processServerCertificate takes the host to verify
    // from it. It becomes null when nothing was found.
    endpoint = chosen;
    if (!chosen) return disconnect(true, "No Endpoints");
    if (!current.empty() && transportKind(chosen->transport) != current) {
        // If OpenVPN offers a udp entry and the choice is tcp4, the entry is skipped and the
        // choice kept; the next REMOTE request compares it with the next entry.
        pendingRemoteEndpoint = chosen;
        sendManagementLine("remote SKIP\n");
        return;
    }
    // An entry that already names the chosen host and port is accepted as it is; otherwise MOD
    // rewrites it.
    if (fields.size() >= 2 && fields[0] == chosen->server && fields[1] == std::to_string(chosen->port)) {
        sendManagementLine("remote ACCEPT\n");
        return;
    }
    sendManagementLine("remote MOD " + chosen->server + " " + std::to_string(chosen->port) + " " + chosen->transport +
                       "\n");
}

void OpenVPNGUIConnection::processCloseTun()
{
    notifyDNSSupportDisconnected();
    unregisterInterface();
    // The interface is dropped on trafficQueue, in turn with the work queued there, and the call
    // returns only once that is done. The DNS notice and the unregistering come earlier, while the
    // interface is still set.
    trafficQueue->sync([&] { networkInterface.reset(); });
    ipv4Address.reset();
    ipv6Address.reset();
    ipv4GatewayAddress.reset();
    ipv6GatewayAddress.reset();
}

void OpenVPNGUIConnection::scheduleHoldRelease(std::int64_t seconds)
{
    // A new hold replaces one still waiting: if a 5 second pause is pending when a 10 second one
    // arrives, only the latter releases.
    if (auto item = pendingHoldRelease.lock()) item->cancel();
    pendingHoldRelease.reset();
    if (seconds < 1) {
        // A hold that arrives once the user has disconnected is not released either.
        releaseHold();
        return;
    }
    addLogEntry(LogLevel::info, "Restart pause, " + std::to_string(seconds) + " second(s)");
    // The queued item holds the connection weakly, so a long pause does not keep it alive; if it
    // is gone by then, nothing happens.
    std::weak_ptr<OpenVPNGUIConnection> weak = std::static_pointer_cast<OpenVPNGUIConnection>(shared_from_this());
    auto item = platform::DispatchWorkItem::create([weak] {
        if (auto connection = weak.lock()) connection->releaseHold();
    });
    pendingHoldRelease = item;
    lockQueue->asyncAfter(std::chrono::seconds(seconds), item);
}

void OpenVPNGUIConnection::releaseHold()
{
    pendingHoldRelease.reset();
    // The state is read at release time, not when the pause began, since the user may have
    // disconnected in between. In that case OpenVPN stays on hold.
    const State state = stateWithReason().state;
    if (forceDisconnect.value_or(false) || state == State::disconnected || state == State::disconnecting || !channel())
        return;
    sendManagementLine("hold release\n");
}

} // namespace tamberlyn
