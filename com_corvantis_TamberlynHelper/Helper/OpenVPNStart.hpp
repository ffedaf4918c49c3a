#pragma once

// The "startOpenVPN" handler up to the launch: it checks a connection's configuration against
// the secure settings, writes it with its files into a fresh folder for the daemon user,
// rewrites the commands the helper's way of running OpenVPN needs, and prepares the program,
// command line and environment. The OpenVPN task then takes the launch and runs it.

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"
#include "com_corvantis_TamberlynHelper/Helper/OpenVPNLaunch.hpp"
#include "com_corvantis_TamberlynHelper/Helper/OpenVPNStartServices.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlyn::helper {

struct OpenVPNStartResult {
    // An error reply when there is no launch; with a launch, the reply to give once the task
    // runs (a task that cannot be made answers launch->fail() instead).
    IPCDictionary reply;
    std::optional<OpenVPNLaunch> launch;
};

class OpenVPNStart {
public:
    // Command name -> file name of the files written from "fileData".
    static const std::map<std::string, std::string>& startFileNames();
    // The transports the helper acts on, in order.
    static const std::vector<std::string>& obfuscationTransports();

    explicit OpenVPNStart(OpenVPNStartServices services);

    // `obfsOutput` receives each log line of the obfuscation service ("obfsOutput" pushes).
    OpenVPNStartResult handleStartOpenVPN(const std::string& configuration, const std::map<std::string, std::string>& fileData,
                                          const std::string& guiVersion,
                                          std::function<void(const std::string&)> obfsOutput = {}) const;
    // The same from the dispatcher's type-checked content ("configuration", "fileData",
    // "guiVersion"; "configDir" and "version" are not used).
    OpenVPNStartResult handleStartOpenVPN(const IPCDictionary& content,
                                          std::function<void(const std::string&)> obfsOutput = {}) const;

    // The program and the command line for a rewritten configuration.
    static std::string programName(const corvantis::OpenVPNConfiguration& configuration);
    std::vector<std::string> commandLine(const corvantis::OpenVPNConfiguration& configuration, std::string_view guiVersion) const;

    // The program's environment: the helper's own, with the folder as TMPDIR and the primary
    // Ethernet address as IV_HWADDR.
    std::map<std::string, std::string> environment(const std::filesystem::path& configurationDirectory) const;

    // Base64 that skips every character outside its alphabet; nothing when what is left does
    // not decode.
    static std::optional<corvantis::Data> decodeBase64IgnoringUnknownCharacters(std::string_view text);

private:
    bool allowUnsafeCommands() const;
    bool allowOpenVPNScripts() const;

    OpenVPNStartServices services_;
};

} // namespace tamberlyn::helper
