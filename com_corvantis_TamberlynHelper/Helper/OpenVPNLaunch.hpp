#pragma once

// A prepared OpenVPN start: everything the OpenVPN task needs to run the program, and the
// temporary configuration folder, which the launch removes again unless the task takes it.

#include "CorvantisCore/IP/EtherAddress.hpp"
#include "CorvantisCore/Sockets/TamberlynIPCDelegate.hpp"
#include "com_corvantis_TamberlynHelper/Helper/OpenVPNObfuscation.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tamberlyn::helper {

using corvantis::IPCDictionary;

class OpenVPNLaunch {
public:
    // The program ("tamberlyn_openvpn" or "tamberlyn_openvpn_aws" in the tools folder).
    std::filesystem::path programURL;
    // The command line, without the program path.
    std::vector<std::string> arguments;
    // The temporary folder: the working directory, TMPDIR, and the reference's "configurationDir".
    std::filesystem::path configurationDirectory;
    std::filesystem::path configurationURL;  // "config.conf" in it
    std::filesystem::path managementURL;     // "manage.socket" in it
    // The whole environment of the program.
    std::map<std::string, std::string> environment;

    // Task properties from the configuration; absent ones leave the task's initial values.
    std::optional<std::string> tapMode;
    std::optional<corvantis::EtherAddress> ethernetAddress;
    std::optional<std::int32_t> customMss;

    // Shared with the task's termination handler, which stops the service.
    std::shared_ptr<ObfuscationServiceHolder> obfuscationService = std::make_shared<ObfuscationServiceHolder>();

    OpenVPNLaunch() = default;
    OpenVPNLaunch(OpenVPNLaunch&& other) noexcept;
    OpenVPNLaunch& operator=(OpenVPNLaunch&& other) noexcept;
    OpenVPNLaunch(const OpenVPNLaunch&) = delete;
    OpenVPNLaunch& operator=(const OpenVPNLaunch&) = delete;
    // A launch that was neither handed over nor failed cleans up as fail() does.
    ~OpenVPNLaunch();

    // The task now owns the folder and the service.
    void handOver();
    // The task could not be made: removes the folder, stops the service and gives the reply.
    IPCDictionary fail();

    static IPCDictionary startedReply();   // {"status": "OK", "output": []}
    static IPCDictionary failedReply();    // the task's process cannot be made

private:
    void cleanUp();
    bool settled_ = false;
};

} // namespace tamberlyn::helper
