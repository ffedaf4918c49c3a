#include "com_corvantis_TamberlynHelper/Helper/HelperEntryPoint.hpp"

#include "CorvantisCore/Core/Platform.hpp"
#include "CorvantisCore/IP/NetworkServiceCleanup.hpp"
#include "com_corvantis_TamberlynHelper/Helper/HelperRoles.hpp"
#include "com_corvantis_TamberlynHelper/Helper/HelperSystemStore.hpp"
#include "com_corvantis_TamberlynHelper/Helper/ServiceGuard.hpp"
#include "com_corvantis_TamberlynHelper/Helper/TamberlynHelper.hpp"
#include "helper-networking/Platform/KRRandom.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/SignalSource.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/Paths.hpp"
#include "platform/foundation/UserDefaults.hpp"

#include <csignal>
#include <cstdio>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace tamberlyn::helper {

namespace {

constexpr const char* helperName = "com.corvantis.TamberlynHelper";
// platform::Paths' helper folder without overrides.
constexpr const char* machineHelperFolder = "/usr/local/libexec/tamberlyn";

void say(const char* line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// Process-wide for the process's lifetime: the signal handlers find the service here.
std::shared_ptr<TamberlynHelper> helperService;
std::shared_ptr<platform::SignalSource> terminateSource;
std::shared_ptr<platform::SignalSource> interruptSource;

} // namespace

std::filesystem::path installedHelperPath(bool honourPathOverrides)
{
    if (honourPathOverrides) return platform::Paths::helperToolsDirectory() / helperName;
    return std::filesystem::path(machineHelperFolder) / helperName;
}

HelperLaunchEnvironment defaultLaunchEnvironment(std::filesystem::path installedPath)
{
    return defaultLaunchEnvironment(std::move(installedPath), HelperServiceEnvironment{});
}

HelperLaunchEnvironment defaultLaunchEnvironment(std::filesystem::path installedPath, HelperServiceEnvironment service)
{
    HelperLaunchEnvironment environment;
    environment.installedPath = std::move(installedPath);
    environment.executablePath = []() -> std::optional<std::filesystem::path> {
        auto path = platform::Bundle::executablePath();
        if (path.empty()) return std::nullopt;
        return path;
    };
    environment.runsAsRoot = [] { return corvantis::Platform::userID() == 0 && corvantis::Platform::groupID() == 0; };
    environment.launchSwitch = [](const std::string& name) { return platform::UserDefaults::standard().boolForKey(name); };
    environment.userExists = [](const std::string& name) { return ::getpwnam(name.c_str()) != nullptr; };
    environment.groupExists = [](const std::string& name) { return ::getgrnam(name.c_str()) != nullptr; };
    environment.dnsEngine = [] {
        TamberlynHelper::enableCrashCapture();
        return dnsEngineMain();
    };
    environment.webRequest = [] { return webRequestMain(); };
    environment.createDaemonUser = [] { return createDaemonUserAndGroup(); };
    auto helperPath = environment.installedPath;
    if (!service.dynamicStore) service.dynamicStore = systemDynamicStoreFactory();
    if (!service.cleanUpUnlinkedServices)
        service.cleanUpUnlinkedServices = [] { corvantis::NetworkServiceCleanup::manuallyCleanupUnlinkedServicesInSets(); };
    service.toolsDirectory = helperPath.parent_path();
    service.helperExecutable = helperPath;
    service.guarded = true;
    environment.serviceGuard = [service] { return runServiceGuard(service); };
    environment.service = [service] { return runHelperService(service); };
    return environment;
}

namespace {

int runRole(const HelperLaunchEnvironment& environment)
{
    // An executable whose path cannot be read cannot be shown to be the installed one.
    auto executable = environment.executablePath();
    if (!executable || executable->lexically_normal() != environment.installedPath.lexically_normal()) {
        say("Not running from expected location. Exiting.");
        return 1;
    }
    if (!environment.runsAsRoot()) {
        say("Not running as the root user. Exiting.");
        return 1;
    }
    if (environment.launchSwitch("dnsEngine")) return environment.dnsEngine();
    if (environment.launchSwitch("webRequest")) return environment.webRequest();
    if (environment.launchSwitch(ServiceGuard::launchSwitch) && environment.serviceGuard) return environment.serviceGuard();
    if (environment.launchSwitch("createDaemonUser")) {
        if (environment.userExists("_tamberlyn") && environment.groupExists("_tamberlyn")) {
            say("Daemon user not created: user already exists");
            return 0;
        }
        auto result = environment.createDaemonUser();
        if (result.success) {
            say("Daemon user was successfully created");
            return 0;
        }
        say(("Failed to create daemon user: " + result.error).c_str());
        return 1;
    }
    return environment.service();
}

} // namespace

int helperMain(const HelperLaunchEnvironment& environment)
{
    // A failed secure-random draw ends the role that needed it, never the process by an
    // uncaught exception.
    try {
        return runRole(environment);
    } catch (const kr::KRSecureRandomFailure& failure) {
        say((std::string(kr::KRSecureRandomFailure::name) + ": " + failure.what()).c_str());
        return 1;
    }
}

int runHelperService(HelperServiceEnvironment serviceEnvironment)
{
    // Blocked before the service makes any thread, so that every thread inherits the mask and
    // the two signals only ever reach the signal sources. (They are not set to "ignore" as
    // well: the kernel drops an ignored signal before a signalfd could see it.)
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    helperService = TamberlynHelper::create(std::move(serviceEnvironment));
    auto onSignal = [] {
        if (helperService) helperService->handleSignal();
    };
    auto queue = platform::DispatchQueue::global(platform::QoS::defaultQoS);
    terminateSource = platform::SignalSource::create(SIGTERM, queue, onSignal);
    interruptSource = platform::SignalSource::create(SIGINT, queue, onSignal);
    helperService->run();
    return 0;
}

int runServiceGuard(HelperServiceEnvironment serviceEnvironment)
{
    // A service that is gone already has left the pipe closed too.
    if (!waitForServiceEnd(STDIN_FILENO, ::getppid())) {
        say("Not started by the helper service. Exiting.");
        return 1;
    }
    // The sweep of the service's next start, made by a service that serves nobody.
    serviceEnvironment.makeServer = [](std::shared_ptr<corvantis::TamberlynIPCDelegate>) {
        return std::shared_ptr<corvantis::TamberlynIPCServer>();
    };
    serviceEnvironment.guarded = false;
    TamberlynHelper::create(std::move(serviceEnvironment))->cleanUpAfterService();
    return 0;
}

} // namespace tamberlyn::helper
