// The scripts an OpenVPN Access Server hands the client in its echo data, with their
// environment variables: read from the echo entries, allowed by the user or the connection's
// remembered answer, saved beside the configuration file and run with the login shell.
#include "Tamberlyn/OpenVPN/OpenVPNGUIConnection.hpp"

#include "CorvantisCore/Core/Platform.hpp"
#include "platform/foundation/AtomicFile.hpp"
#include "platform/foundation/Base64.hpp"
#include "platform/foundation/LocalizedString.hpp"
#include "platform/foundation/UTF8.hpp"

#include <unistd.h>

// Turns a server's echo entries into at most one connect script, one disconnect script and a set
// of environment variables, then runs a script on request. Parsing fills the members that the run
// method later reads, so the echo data has to be processed before a script is run; with none
// stored, a run ends at once. A run goes through permission, saving and execution in that order,
// and a refusal or failed save ends it before anything is executed.
extern char** environ;

namespace tamberlyn {

namespace {

using platform::localizedString;

// Decodes strictly: missing padding or a stray character gives nullopt rather than partial text.
// The result can hold any bytes, zero bytes included, so the caller checks for UTF-8 itself.
std::optional<std::string> decodedText(std::string_view base64)
{
    auto bytes = platform::base64Decode(
        base64, {platform::Base64Alphabet::standard, platform::Base64Padding::required, platform::Base64Skipping::nothing});
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

// Builds a copy, so changes made for the script leave this process's own environment alone. The
// split is at the first equals sign: "A=b=c" gives A the value "b=c". Entries without a name are
// skipped.
std::map<std::string, std::string> applicationEnvironment()
{
    std::map<std::string, std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        if (equals != std::string::npos && equals > 0) environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    return environment;
}

} // namespace

void OpenVPNGUIConnection::processAccessServerEchoData()
{
    if (!openvpnASEchoPullData) return;
    for (const auto& [key, text] : *openvpnASEchoPullData) {
        // A dot is not in the standard base64 alphabet, so the first one must be the separator
        // between the encoded name and the encoded value.
        const auto dot = text.find('.');
        if (dot == std::string::npos) continue;
        const auto name = decodedText(std::string_view(text).substr(0, dot));
        const auto value = decodedText(std::string_view(text).substr(dot + 1));
        if (!name || !value || !platform::isValidUTF8(*name)) continue;
        // An entry whose value is not UTF-8 still counts: it clears the script or erases the
        // variable of that name instead of leaving an earlier value in force.
        const std::optional<std::string> valueText = platform::isValidUTF8(*value) ? value : std::nullopt;
        if (*name == "script.mac.user.connect") {
            openvpnASConnectScript = valueText;
        } else if (*name == "script.mac.user.disconnect") {
            openvpnASDisconnectScript = valueText;
        } else if (name->starts_with("script_env.mac.")) {
            // Only the part after the last dot names the variable: "script_env.mac.user.FOO" sets
            // FOO.
            const std::string variable = name->substr(name->rfind('.') + 1);
            // Such a name would end up as another variable, or none, in the script's environment.
            if (variable.empty() || variable.find_first_of(std::string("=\0", 2)) != std::string::npos) continue;
            if (!openvpnASEnvVariables) openvpnASEnvVariables.emplace();
            if (valueText)
                (*openvpnASEnvVariables)[variable] = *valueText;
            else
                openvpnASEnvVariables->erase(variable);
        }
    }
}

// Any kind other than "connect" selects the disconnect script, and the kind also becomes part of
// the saved file's name.
void OpenVPNGUIConnection::runAccessServerScript(const std::string& kind)
{
    const auto script = kind == "connect" ? openvpnASConnectScript : openvpnASDisconnectScript;
    if (!script) return;
    // No remembered answer, or "ask", brings up the alert; "allow" goes straight on, and every
    // other value refuses without a message.
    const auto remembered = openVPNConfiguration->getFirstParameterOfMetaCommand("runopenvpnasscript");
    if (!remembered || *remembered == "ask") {
        const auto answer = showModalAlert(
            localizedString("Allow OpenVPN-AS Script To Run?"),
            localizedString("The OpenVPN-AS server you have connected to has sent Tamberlyn a script to run. Often such "
                            "scripts are used to automatically set up your computer to properly use your VPN "
                            "connection, however if you don't trust the VPN server you have connected to running the "
                            "script could pose a security risk. Do you want to allow the script to run?"),
            {localizedString("Allow"), localizedString("Deny")},
            localizedString("Always perform this action for this connection"));
        const bool allowed = answer.button == 0;
        // Stored before the refusal below returns, so that a ticked Deny is remembered as well as
        // a ticked Allow.
        if (answer.checked) {
            openVPNConfiguration->setMetaCommand("runopenvpnasscript", {allowed ? "allow" : "deny"});
            saveConfigurationChange();
        }
        if (!allowed) return;
    } else if (*remembered != "allow") {
        return;
    }

    const auto folder = openVPNConfiguration->parentDirectoryURL();
    if (!folder) {
        addLogEntry(LogLevel::error, "Profile error saving OpenVPN-AS script");
        return;
    }
    const auto path = *folder / ("openvpnas-mac-user-" + kind + ".script");
    // A new file renamed into place: whatever stood at the path, a link too, is replaced.
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(script->data()), script->size());
    // The execute bits matter because the shell below execs the file itself rather than reading it
    // as input.
    if (!platform::writeFileAtomically(path, bytes, 0755)) {
        addLogEntry(LogLevel::error, "Could not save OpenVPN-AS script.");
        return;
    }

    // Later assignments win: the inherited environment comes first, then the default reconnect
    // count, then the server's variables, which can replace either.
    auto environment = applicationEnvironment();
    environment["N_RECONNECTS"] = "0";
    for (const auto& [name, value] : openvpnASEnvVariables.value_or(std::map<std::string, std::string>{}))
        environment[name] = value;
    // The path goes in as the shell's $0, so that no character of a folder's name is expanded.
    const auto result = corvantis::Platform::runProcessAndDisclaimResponsibility(
        "/bin/bash", std::vector<std::string>{"-l", "-c", "exec \"$0\"", path.string()}, *folder, environment,
        std::nullopt, true);
    // A failing script is only logged; the connection is not ended here.
    if (result.status != 0)
        addLogEntry(LogLevel::info, "The OpenVPN-AS script " + kind + " terminated with an exit status of " +
                                        std::to_string(result.status));
}

} // namespace tamberlyn
