#pragma once

// The helper program's entry: the location and root checks every start passes, then the
// first launch switch that is true ("dnsEngine", "webRequest", "createDaemonUser",
// "serviceGuard"), or the helper service.

#include "com_corvantis_TamberlynHelper/Helper/HelperRoles.hpp"
#include "com_corvantis_TamberlynHelper/Helper/TamberlynHelper.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tamberlyn::helper {

struct HelperLaunchEnvironment {
    // The installed executable the running one must be.
    std::filesystem::path installedPath;
    // The running executable; nothing when it cannot be read.
    std::function<std::optional<std::filesystem::path>()> executablePath;
    std::function<bool()> runsAsRoot;  // real user and real group id both 0
    // Whether a launch switch is set (read as a Boolean from the standard user defaults).
    std::function<bool(const std::string& name)> launchSwitch;
    std::function<bool(const std::string& name)> userExists;
    std::function<bool(const std::string& name)> groupExists;
    std::function<int()> dnsEngine;
    std::function<int()> webRequest;
    std::function<DaemonUserCreation()> createDaemonUser;
    // The service's guard (ServiceGuard.hpp): waits for the service's end, then sweeps.
    std::function<int()> serviceGuard;
    // Runs the helper service to its end; the default makes the service, its signal sources
    // and runs it.
    std::function<int()> service;
};

// The defaults for a helper installed at `installedPath`; the service role starts from
// `service` (with the tools folder and helper path filled in).
HelperLaunchEnvironment defaultLaunchEnvironment(std::filesystem::path installedPath);
HelperLaunchEnvironment defaultLaunchEnvironment(std::filesystem::path installedPath, HelperServiceEnvironment service);

// Where the installed helper lives: the helper folder of the machine, or, in a helper built
// for tests, the helper folder of the path overrides.
std::filesystem::path installedHelperPath(bool honourPathOverrides);

// The exit status of the program.
int helperMain(const HelperLaunchEnvironment& environment);

// The service role on its own (signal sources on the global queue, then run()).
int runHelperService(HelperServiceEnvironment serviceEnvironment);
// The guard role: waits on standard input for the end of the service, then sweeps what it left.
int runServiceGuard(HelperServiceEnvironment serviceEnvironment);

} // namespace tamberlyn::helper
