// What the helper pushes as task output: management lines, its own notes and progress, and
// OpenVPN's output; and the one way lines are written to the management interface.
#include "Tamberlyn/OpenVPN/OpenVPNGUIConnection.hpp"
#include "Tamberlyn/OpenVPN/OpenVPNLogPatterns.hpp"
#include "Tamberlyn/OpenVPN/internal/TextPieces.hpp"

#include "CorvantisCore/Sockets/TamberlynIPCConnection.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/LocalizedString.hpp"

#include <algorithm>
#include <array>

namespace tamberlyn {

namespace {

// Sorts the text the helper pushes and writes lines back to OpenVPN. processTaskOutput sends text
// marked "m:" to processManagementMessage and tests the rest against known wordings; a match may
// return at once, so the order of the tests matters. On the way it records why a start failed,
// using the line before as well, and whether the connection should count as ended on purpose.
// Outgoing lines travel over the helper's channel and are dropped when there is none.
bool isLineSpace(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string trimmed(std::string_view text)
{
    while (!text.empty() && isLineSpace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && isLineSpace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return std::string(text);
}

bool contains(std::string_view text, std::string_view piece)
{
    return text.find(piece) != std::string_view::npos;
}

} // namespace

std::string OpenVPNGUIConnection::quoteManagementValue(const std::string& value)
{
    // Escapes a value for use between double quotes, which the caller adds. Line breaks are left
    // out because one would end the command in the middle of the value.
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c != '\n' && c != '\r')
            out.push_back(c);
    }
    return out;
}

bool OpenVPNGUIConnection::fitsManagementParameter(const std::string& value)
{
    // Line breaks are not counted, as quoteManagementValue leaves them out. The backslashes it
    // adds are not counted either, so the limit applies to the value itself.
    const auto dropped = std::count_if(value.begin(), value.end(), [](char c) { return c == '\n' || c == '\r'; });
    return value.size() - static_cast<std::size_t>(dropped) <= managementParameterLimit;
}

void OpenVPNGUIConnection::sendManagementLine(const std::string& line)
{
    // The line must bring its own line break. Without a channel it is dropped and the caller is
    // not told.
    auto current = channel();
    if (!current) return;
    current->send("sendManagementStringToTask", corvantis::IPCDictionary{{"data", platform::PropertyList(line)}}, false, 0);
}

void OpenVPNGUIConnection::sendHandshake()
{
    // The hold is released last, so log, state and echo messages are already switched on when
    // OpenVPN goes ahead.
    static constexpr std::array<const char*, 6> lines{"version 3\n", "pid\n", "log on\n", "state on\n", "echo on\n",
                                                      "hold release\n"};
    for (const char* line : lines) {
        // Fetched anew for each line, so the handshake stops if the channel goes away part way
        // through.
        auto current = channel();
        if (!current) return;
        current->send("sendManagementStringToTask", corvantis::IPCDictionary{{"data", platform::PropertyList(line)}},
                      false, 0);
    }
}

void OpenVPNGUIConnection::handlePrivateKeyFailure()
{
    // One alert per attempt, however often OpenVPN repeats the failure.
    if (processedPrivateKeyError.value_or(false)) return;
    // Set before the alert is shown, so a repeat that arrives meanwhile returns early.
    processedPrivateKeyError = true;
    const std::string message =
        usedKeychainLogin.value_or(false)
            ? platform::localizedString("OpenVPN Verification Failed using the details in your keyring. Your keyring "
                                        "for this connection has been reset. Please reconnect to try again.")
            : platform::localizedString("OpenVPN Verification Failed. Please reconnect to try again.");
    // The stored password goes in both cases, so the next attempt does not fail on the same one.
    deletePassword("Private Key");
    showModalAlert(platform::localizedString("Verification Failed"), message);
}

void OpenVPNGUIConnection::processTaskOutput(const std::string& text)
{
    std::string line = trimmed(text);
    // Tested before the timestamp is taken off and before any wording, so management text that
    // quotes an error is not mistaken for OpenVPN's own output.
    if (line.starts_with("m:")) {
        processManagementMessage(line.substr(2));
        return;
    }
    bool timeStamped = false;
    if (auto match = timestampRegex().firstMatch(line)) {
        line = match->group(1);
        // Remembered for the last step, where only lines that had a timestamp are logged.
        timeStamped = true;
    }

    if (contains(line, "The OpenVPN subsystem could not be started.")) {
        addLogEntry(LogLevel::error, line);
        // Set before the state changes, so whatever reacts to the disconnected state already finds
        // it.
        manuallyDisconnected = true;
        setStateWithReason({State::disconnected, "OpenVPN System Failure"});
        resetConnectionState();
        return;
    }
    if (contains(line, "Connected to management interface.")) {
        sendHandshake();
        return;
    }
    if (contains(line, "tamberlyn_foreign_option")) return;
    if (contains(line, "tamberlyn_route-gateway")) {
        const auto parts = detail::splitAll(line, '=');
        if (parts.size() >= 2)
            if (auto address = corvantis::IPAddress::fromString(parts.back())) ipv4GatewayAddress = address;
        return;
    }
    // Takes the remaining script lines and so must follow the gateway test. All of these return
    // before previousOutputLine is updated and never count as the line before an exit.
    if (contains(line, "tamberlyn_")) return;

    // The reason OpenVPN gives for ending before it reached the server.
    const bool stillConnecting = stateWithReason().state == State::connecting;
    // Swapped here, ahead of the returns below, so the next call sees this line whichever branch
    // handles it.
    const std::string previous = std::exchange(previousOutputLine, line);
    if (line.starts_with("Options error: ")) {
        // Only the first reason is kept, since later errors tend to follow from it.
        if (stillConnecting && !startFailureReason) startFailureReason = line;
        manuallyDisconnected = true;
        if (auto match = unrecognizedOptionRegex().firstMatch(line)) {
            const std::string command = match->group(3);
            addLogEntry(LogLevel::error, "Options error: The command \"" + command +
                                             "\" or one of its parameters is invalid for this version of OpenVPN (" +
                                             match->group(4) +
                                             "). Please edit the connection, make sure the command is valid, and try "
                                             "again.");
            // The full command is logged only when it occurs once; with several there is no
            // telling which one OpenVPN meant.
            if (auto occurrences = openVPNConfiguration->getCommands(command); occurrences && occurrences->size() == 1)
                addLogEntry(LogLevel::error, "Full command: " + command + " " +
                                                 openVPNConfiguration->generateString(occurrences->front(), false));
        } else {
            addLogEntry(LogLevel::error, line);
        }
        return;
    }

    if (contains(line, "OPTIONS ERROR: failed to negotiate cipher with server") ||
        contains(line, "Error: negotiated cipher not allowed")) {
        manuallyDisconnected = true;
        // There is no return here, so the line can still match a later test or reach the log at
        // the end.
        negotiateCipherError = line;
    }
    if (contains(line, "Error: private key password verification failed")) handlePrivateKeyFailure();

    if (line.starts_with("ERROR:") || line.starts_with("Options warning:") || contains(line, "Exiting due to fatal error")) {
        if (stillConnecting && !startFailureReason) {
            // An ERROR line is its own reason. "Exiting due to fatal error" explains nothing, so
            // the line before it is used: after "Cannot open TUN" that text becomes the reason.
            if (line.starts_with("ERROR:"))
                startFailureReason = line;
            else if (contains(line, "Exiting due to fatal error") && !previous.empty())
                startFailureReason = previous;
        }
        manuallyDisconnected = true;
        addLogEntry(LogLevel::error, line);
        return;
    }
    if (line.starts_with("HELPERLOG:")) {
        addLogEntry(LogLevel::info, line.substr(line.find(':') + 1));
        return;
    }
    // The helper refused a line we wrote; the conversation cannot go on without it.
    if (line.starts_with("Unsafe command blocked:")) {
        addLogEntry(LogLevel::error, line);
        disconnect(true, "Unsafe Command");
        return;
    }
    if (contains(line, "Unrecognized option or missing or extra parameter(s) in [PUSH-OPTIONS]")) {
        // These options act only on Windows, so a server that pushes them causes no log entry
        // here. Any other unrecognized pushed option goes on to the log.
        for (const char* option : {"dhcp-pre-release", "dhcp-renew", "dhcp-release", "register-dns"})
            if (contains(line, option)) return;
    }
    if (contains(line, "OpenSSL: error:") || contains(line, "VERIFY ERROR:")) {
        // With compat-mode in the configuration the connection still ends, but the separate report
        // is left out.
        const bool compatMode = openVPNConfiguration->getFirstParameter("compat-mode").has_value();
        if (weakCADigestRegex().matches(line)) {
            addLogEntry(LogLevel::info, "Weak CA digest algorithm detected: disconnecting.");
            disconnect(true, "Weak CA");
            if (!compatMode) reportInsecureSignatureDigest();
        } else if (unsupportedTLSProtocolRegex().matches(line)) {
            addLogEntry(LogLevel::info, "Unsupported TLS protocol detected: disconnecting.");
            disconnect(true, "Unsupported TLS Protocol");
            if (!compatMode) reportUnsupportedTLSProtocol();
        }
    }
    // Reached by lines no branch above returned on, including those that have just caused a
    // disconnect.
    if (timeStamped) addLogEntry(LogLevel::info, line);
}

} // namespace tamberlyn
