#pragma once

// What the helper's update and uninstall touch outside the process: where the installed helper
// and its service-manager job live, how the job is unloaded and how the updater starts.
// standard() gives the machine's own; tests replace any part.

#include "CorvantisCore/Sockets/TamberlynIPCDelegate.hpp"
#include "platform/launch/ServiceManagement.hpp"

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tamberlyn::helper {

// The installed helper of one bundle identifier and its units (platform/launch, shared with
// the application's installer).
using HelperInstallation = platform::HelperInstallation;

struct HelperUpdateServices {
    // The "CFBundleIdentifier" of the helper's main bundle.
    std::function<std::optional<std::string>()> bundleIdentifier;
    std::function<HelperInstallation(const std::string& identifier)> installation;
    // Stops the job and takes it out of the service manager; its result is not used. Without
    // a service manager the helper ends itself as the manager would end it: with SIGTERM.
    std::function<void(const HelperInstallation&)> unloadJob;
    // Starts the updater with standard output and error on the null device; its pid, or
    // nothing when it could not be started.
    std::function<std::optional<pid_t>(const std::filesystem::path& executable, const std::vector<std::string>& arguments)>
        launchUpdater;
    // The helper's own signed bundle information.
    std::function<std::optional<corvantis::IPCDictionary>()> signatureInfo;

    static HelperUpdateServices standard();
};

} // namespace tamberlyn::helper
