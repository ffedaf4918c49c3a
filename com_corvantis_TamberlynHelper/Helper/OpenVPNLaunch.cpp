#include "com_corvantis_TamberlynHelper/Helper/OpenVPNLaunch.hpp"

#include <system_error>
#include <utility>

namespace tamberlyn::helper {

OpenVPNLaunch::OpenVPNLaunch(OpenVPNLaunch&& other) noexcept
    : programURL(std::move(other.programURL)),
      arguments(std::move(other.arguments)),
      configurationDirectory(std::move(other.configurationDirectory)),
      configurationURL(std::move(other.configurationURL)),
      managementURL(std::move(other.managementURL)),
      environment(std::move(other.environment)),
      tapMode(std::move(other.tapMode)),
      ethernetAddress(std::move(other.ethernetAddress)),
      customMss(other.customMss),
      obfuscationService(std::move(other.obfuscationService)),
      settled_(std::exchange(other.settled_, true))
{
}

OpenVPNLaunch& OpenVPNLaunch::operator=(OpenVPNLaunch&& other) noexcept
{
    if (this != &other) {
        cleanUp();
        programURL = std::move(other.programURL);
        arguments = std::move(other.arguments);
        configurationDirectory = std::move(other.configurationDirectory);
        configurationURL = std::move(other.configurationURL);
        managementURL = std::move(other.managementURL);
        environment = std::move(other.environment);
        tapMode = std::move(other.tapMode);
        ethernetAddress = std::move(other.ethernetAddress);
        customMss = other.customMss;
        obfuscationService = std::move(other.obfuscationService);
        settled_ = std::exchange(other.settled_, true);
    }
    return *this;
}

OpenVPNLaunch::~OpenVPNLaunch() { cleanUp(); }

void OpenVPNLaunch::handOver() { settled_ = true; }

IPCDictionary OpenVPNLaunch::fail()
{
    cleanUp();
    return failedReply();
}

void OpenVPNLaunch::cleanUp()
{
    if (settled_) return;
    settled_ = true;
    // A service already listening would otherwise outlive a start that never ran.
    if (obfuscationService) obfuscationService->stop("VPN Exit");
    if (!configurationDirectory.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(configurationDirectory, ignored);
    }
}

IPCDictionary OpenVPNLaunch::startedReply()
{
    return {{"status", "OK"}, {"output", platform::PropertyList::Array{}}};
}

IPCDictionary OpenVPNLaunch::failedReply()
{
    return {{"status", "ERROR"}, {"output", platform::PropertyList::Array{"Unable to create OpenVPN process"}}};
}

} // namespace tamberlyn::helper
