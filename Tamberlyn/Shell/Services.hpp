// What the application uses of the outside world: its helper channels, the clock, programs it
// runs, its exit, its waits, its alerts, the helper job and the address handler. The application
// hands a Services value down at construction, so that tests put fakes in place:
//
//   tamberlyn::Services services = tamberlyn::Services::standard();
//   services.helperChannel = [&](const std::string&, auto delegate, bool) { return fakeHelper; };
//   services.now = [&] { return fakeNow; };
#pragma once

#include "platform/foundation/PropertyList.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvantis {
class TamberlynIPCConnection;
class TamberlynIPCDelegate;
} // namespace corvantis

namespace tamberlyn {

struct Services {
    // Opens a command channel to a Mach service (the helper's, the extension's).
    using HelperChannelFactory = std::function<std::shared_ptr<corvantis::TamberlynIPCConnection>(
        const std::string& serviceName, std::shared_ptr<corvantis::TamberlynIPCDelegate> delegate,
        bool validateRequirement)>;
    // The wall clock: time stamps of log lines, connection times.
    using WallClock = std::function<platform::Date()>;
    // Runs a program and returns its output lines joined with "\n", as
    // corvantis::Platform::runProcessReturnString does (same arguments, same order).
    using ProcessRunner = std::function<std::optional<std::string>(
        const std::filesystem::path& url, const std::optional<std::vector<std::string>>& arguments,
        const std::optional<std::filesystem::path>& workingDirectory,
        const std::optional<std::map<std::string, std::string>>& environment, std::optional<int> timeout,
        bool includeStdErrOutput, bool disclaimResponsibility)>;
    // Ends the process with a status.
    using ExitHook = std::function<void(int status)>;
    // Blocks the caller for a while: the waits of the helper's installation and connection.
    using Sleeper = std::function<void(std::chrono::nanoseconds)>;
    // A modal alert with a title, a message and its button titles (none: a single "OK"); the
    // index of the button chosen. Called on the main thread.
    using AlertPresenter = std::function<int(const std::string& title, const std::string& message,
                                             const std::vector<std::string>& buttons)>;
    // Starts the installed helper job when nothing listens on its socket.
    using JobStarter = std::function<void(const std::string& label)>;
    // Opens an address with the desktop's handler.
    using URLOpener = std::function<void(const std::string& url)>;

    HelperChannelFactory helperChannel;
    WallClock now;
    ProcessRunner runProcess;
    ExitHook exit;
    Sleeper sleep;
    AlertPresenter showAlert;
    JobStarter startHelperJob;
    URLOpener openURL;
    // The tool that reads the system's backup switch.
    std::filesystem::path defaultsTool = "/usr/bin/defaults";

    // The real ones: TamberlynIPCConnection::fromServiceName, the system clock,
    // Platform::runProcessReturnString, std::exit, std::this_thread::sleep_for, platform::Alert,
    // platform::startInstalledJob and xdg-open.
    static Services standard();
};

} // namespace tamberlyn
