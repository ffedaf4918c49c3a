// Failures the user can get past for one connection: a data-channel cipher the client and the
// server could not agree on, and a certificate digest or TLS version OpenSSL refuses. Each
// alert explains the failure and, ticked, edits the connection's configuration and starts it
// again; "More Information" opens the matching support article instead.
#include "Tamberlyn/OpenVPN/OpenVPNGUIConnection.hpp"
#include "Tamberlyn/OpenVPN/OpenVPNLogPatterns.hpp"
#include "Tamberlyn/Shell/SupportSite.hpp"
#include "Tamberlyn/OpenVPN/internal/TextPieces.hpp"

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/LocalizedString.hpp"
#include "platform/ui/Workspace.hpp"

#include <chrono>

namespace tamberlyn {

namespace {

using platform::localizedString;

// What OpenVPN 2.6 offers when the configuration names no "data-ciphers".
constexpr const char* defaultDataCiphers = "AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305";

// Case-sensitive search for the exact characters; an empty piece is found in every text.
bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// The order is part of the contract: the callers take button 1 to mean More Information, so a
// button put in between would open the article on the wrong click.
std::vector<std::string> okAndMoreInformation()
{
    return {localizedString("OK"), localizedString("More Information")};
}

} // namespace

// The configuration holds the name as separate words, joined here with single spaces: "Work" and
// "VPN" give "Work VPN". The substitute name is used only when the command is absent.
std::string OpenVPNGUIConnection::alertConnectionName() const
{
    const auto words = openVPNConfiguration->getMetaCommand("name");
    if (!words) return localizedString("Unnamed Connection");
    std::string name;
    for (const auto& word : *words) name += (name.empty() ? "" : " ") + word;
    return name;
}

// A failed save is logged and not returned, so callers go on to restart the connection with the
// change that is already in memory.
void OpenVPNGUIConnection::saveConfigurationChange()
{
    if (!openVPNConfiguration->save())
        addLogEntry(LogLevel::error, "Could not save the connection's configuration file; the change lasts only until "
                                     "the connection is loaded again.");
}

// The path is appended as it stands and so has to bring its own leading slash.
void OpenVPNGUIConnection::openSupportArticle(const std::string& path)
{
    platform::Workspace::openURL(std::string(tamberlyn::supportSite) + path);
}

// --- cipher negotiation ----------------------------------------------------------------------

void OpenVPNGUIConnection::warnLegacyCipherAfterReset()
{
    // A reset points to the cipher only while the first login of the session is under way; after a
    // successful connection the settings have already been shown to work.
    if (hasConnectedThisSession || stateWithReason().state != State::authenticating) return;
    const auto legacy = openVPNConfiguration->getFirstParameter("cipher");
    if (!legacy) return;
    // Without a "data-ciphers" command the default list is what counts: a legacy cipher of
    // AES-256-GCM is in it and ends the check, while BF-CBC is not and goes on to the fallback
    // test.
    const std::string list = openVPNConfiguration->getFirstParameter("data-ciphers").value_or(defaultDataCiphers);
    if (contains(list, *legacy)) return;
    // A fallback naming the same cipher already covers servers that cannot negotiate, so the
    // warning would mislead.
    if (openVPNConfiguration->getFirstParameter("data-ciphers-fallback") == legacy) return;
    addLogEntry(LogLevel::warning,
                "Warning: A connection reset occurred with a legacy cipher command present. The likely cause of the "
                "connection failure is that the cipher " +
                    *legacy + " is specified using the legacy \"cipher\" command rather than \"data-ciphers-fallback\".");
}

// Sorts the error into one of two prompts. Either pattern yields the server's cipher and the list
// it was checked against; the plain text test is for a server that does not negotiate at all. Any
// other error is ignored here.
void OpenVPNGUIConnection::handleCipherNegotiationError(const std::string& error)
{
    auto self = std::static_pointer_cast<OpenVPNGUIConnection>(shared_from_this());
    auto match = failedToNegotiateCipherRegex().firstMatch(error);
    if (!match) match = negotiatedCipherNotAllowedRegex().firstMatch(error);
    // The alerts wait for the user; the end of the attempt and lockQueue do not.
    if (match) {
        // The strong reference keeps the connection alive until the alert is answered, and the
        // matched texts are captured by value because this call returns long before that.
        platform::DispatchQueue::global()->async(
            [self, server = match->group(1), list = match->group(2)] { self->promptServerCipherDisallowed(server, list); });
    } else if (contains(error, "Configure --data-ciphers-fallback if you want to connect to this server.")) {
        platform::DispatchQueue::global()->async([self] { self->promptCipherNegotiationNotSupported(); });
    }
}

// Offers to add the server's cipher to the allowed list. Nothing is asked when the configuration's
// own list already contains it, since adding it again could not help.
void OpenVPNGUIConnection::promptServerCipherDisallowed(const std::string& serverCipher, const std::string& dataCiphers)
{
    if (auto current = openVPNConfiguration->getFirstParameter("data-ciphers"); current && contains(*current, serverCipher))
        return;
    // Both texts take the connection's name first and the cipher second. The chosen literal is
    // also the key for the translation lookup, so rewording it loses the translation.
    const char* format =
        serverCipher == "BF-CBC"
            ? "The VPN connection \"%@\" was not connected as the server is using an encryption cipher (%@) that is "
              "disallowed by this connection. This is an old cipher considered insecure by modern versions of OpenVPN. "
              "If you wish to connect anyway please tick the Allow checkbox below."
            : "The VPN connection \"%@\" was not connected as the server is using an encryption cipher (%@) that is "
              "disallowed by this connection. This may be due to a configuration mismatch, or the server may be using "
              "an old cipher considered insecure by modern versions of OpenVPN. If you wish to connect anyway please "
              "tick the Allow checkbox below.";
    const auto answer =
        showModalAlert(localizedString("Error: Server Encryption Cipher Disallowed"),
                       platform::format(localizedString(format), alertConnectionName(), serverCipher),
                       okAndMoreInformation(),
                       platform::format(localizedString("Always allow %@ for this connection"), serverCipher));
    // Reading the article ends the prompt even with the box ticked: no setting is changed and no
    // new attempt starts.
    if (answer.button == 1) {
        openSupportArticle("/support/kb/article/error-server-encryption-cipher-disallowed/");
        return;
    }
    if (!answer.checked) return;
    std::string ciphers;
    // Dropping empty pieces avoids doubled or leading colons. With "AES-256-GCM:AES-128-GCM" and
    // BF-CBC the result is "AES-256-GCM:AES-128-GCM:BF-CBC"; an empty list gives just "BF-CBC".
    // The added cipher goes last, behind those already allowed.
    for (const auto& piece : detail::splitAll(dataCiphers, ':'))
        if (!piece.empty()) ciphers += piece + ":";
    ciphers += serverCipher;
    openVPNConfiguration->setCommand("data-ciphers", {ciphers});
    saveConfigurationChange();
    // The configuration is changed before the restart, so the new attempt sees it. Waiting on
    // connectQueue works because this prompt runs on a global queue; called from connectQueue
    // itself, it would wait for itself.
    connectQueue->sync([this] { startProcessingThread(std::nullopt, std::nullopt); });
}

// The only cipher on offer is the one the configuration already names, so without a legacy
// "cipher" command there is nothing to ask. An existing fallback, whatever its value, also ends
// it: this prompt does not replace one.
void OpenVPNGUIConnection::promptCipherNegotiationNotSupported()
{
    const auto legacy = openVPNConfiguration->getFirstParameter("cipher");
    if (!legacy || openVPNConfiguration->existsCommand("data-ciphers-fallback")) return;
    const auto answer = showModalAlert(
        localizedString("Error: Server Cipher Negotiation Not Supported"),
        platform::format(localizedString("The VPN connection \"%@\" was not connected as the server does not support "
                                         "Cipher Negotiation and a fallback cipher has not been set. However, a legacy "
                                         "cipher setting of \"%@\" was found. If you wish to try connecting using this "
                                         "cipher please tick the checkbox below."),
                         alertConnectionName(), *legacy),
        okAndMoreInformation(), platform::format(localizedString("Use cipher %@ for this connection"), *legacy));
    if (answer.button == 1) {
        openSupportArticle("/support/kb/article/error-server-cipher-negotiation-not-supported/");
        return;
    }
    if (!answer.checked) return;
    // The legacy "cipher" command stays in place; the same value is just repeated under the
    // command used for servers without negotiation.
    openVPNConfiguration->setCommand("data-ciphers-fallback", {*legacy});
    saveConfigurationChange();
    connectQueue->sync([this] { startProcessingThread(std::nullopt, std::nullopt); });
}

// --- TLS verification ------------------------------------------------------------------------

void OpenVPNGUIConnection::reportInsecureSignatureDigest()
{
    // Moved to a global queue because the alert waits for the user, with a strong reference so
    // that the connection outlives the wait. The texts are passed untranslated; reportTLSFailure
    // looks them up.
    auto self = std::static_pointer_cast<OpenVPNGUIConnection>(shared_from_this());
    platform::DispatchQueue::global()->async([self] {
        self->reportTLSFailure(
            "Error: Insecure Signature Digest Detected",
            "The VPN connection \"%@\" was not connected as an insecure certificate signature digest algorithm has "
            "been used.\n\nAn insecure signature digest could potentially allow an attacker to compromise your VPN "
            "connection. If you wish to connect anyway please tick the Allow checkbox below.",
            "Allow insecure signature digests for this connection",
            "/support/kb/article/error-insecure-signature-digest-detected/");
    });
}

// Differs from the digest report only in its texts and article: ticking the box leads to the same
// configuration change.
void OpenVPNGUIConnection::reportUnsupportedTLSProtocol()
{
    auto self = std::static_pointer_cast<OpenVPNGUIConnection>(shared_from_this());
    platform::DispatchQueue::global()->async([self] {
        self->reportTLSFailure(
            "Error: Unsupported TLS Protocol Detected",
            "The VPN connection \"%@\" was not connected as the server tried to use a deprecated or unsupported TLS "
            "protocol.\n\nThis may indicate that the server is using an old version of OpenVPN. Deprecated TLS "
            "protocols may be insecure and could potentially allow an attacker to compromise your VPN connection. If "
            "you wish to connect anyway please tick the Allow checkbox below.",
            "Allow deprecated TLS protocols for this connection",
            "/support/kb/article/error-unsupported-tls-protocol-detected/");
    });
}

// Shared ending of both TLS reports. The message must hold exactly one placeholder, for the
// connection's name, while the checkbox text is used without formatting. It blocks until the alert
// is answered, so it has to be called off the queues that drive the connection.
void OpenVPNGUIConnection::reportTLSFailure(const std::string& title, const std::string& message,
                                            const std::string& checkBoxText, const std::string& articlePath)
{
    const auto answer =
        showModalAlert(localizedString(title), platform::format(localizedString(message), alertConnectionName()),
                       okAndMoreInformation(), localizedString(checkBoxText));
    if (answer.button == 1) {
        openSupportArticle(articlePath);
        return;
    }
    if (!answer.checked) return;
    // One setting serves both failures: it asks OpenVPN to behave compatibly with that older
    // release. It applies to the whole connection, not only to the next attempt.
    openVPNConfiguration->setCommand("compat-mode", {"2.3.0"});
    saveConfigurationChange();
    auto self = std::static_pointer_cast<OpenVPNGUIConnection>(shared_from_this());
    // The restart comes a second later and by way of the main queue, unlike the immediate one
    // after a cipher change. The block therefore runs after this method has returned and needs its
    // own strong reference; the main thread then waits until startProcessingThread returns.
    platform::DispatchQueue::main()->asyncAfter(std::chrono::seconds(1), [self] {
        self->connectQueue->sync([&] { self->startProcessingThread(std::nullopt, std::nullopt); });
    });
}

} // namespace tamberlyn
