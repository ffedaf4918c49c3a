// The helper's update and uninstall, and the queueing of the tools installation.

#include "com_corvantis_TamberlynHelper/Helper/HelperUpdate.hpp"

#include "CorvantisCore/Core/FileHelpers.hpp"
#include "CorvantisCore/Core/Platform.hpp"
#include "CorvantisCore/Sockets/TamberlynIPCConnection.hpp"
#include "CorvantisCore/Sockets/TamberlynIPCServer.hpp"
#include "com_corvantis_TamberlynHelper/Helper/BundleInfo.hpp"
#include "com_corvantis_TamberlynHelper/Helper/HelperCodeSignature.hpp"
#include "com_corvantis_TamberlynHelper/Helper/SecureSettings.hpp"
#include "com_corvantis_TamberlynHelper/Helper/TamberlynHelper.hpp"
#include "com_corvantis_TamberlynHelper/Helper/TamberlynHelperTools.hpp"
#include "com_corvantis_TamberlynHelper/Shared/TamberlynAuthorization.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/Paths.hpp"
#include "platform/foundation/Spawn.hpp"
#include "platform/launch/SocketActivation.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace tamberlyn::helper {

namespace fs = std::filesystem;

namespace {

std::optional<pid_t> spawnUpdater(const fs::path& executable, const std::vector<std::string>& arguments)
{
    std::vector<std::string> words{executable.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return platform::spawnProcess({.arguments = std::move(words),
                                   .standardOutput = platform::ChildDescriptor::devNull(),
                                   .standardError = platform::ChildDescriptor::devNull()});
}

} // namespace

HelperUpdateServices HelperUpdateServices::standard()
{
    HelperUpdateServices services;
    // The helper's bundle information is the one its signature carries.
    services.bundleIdentifier = []() -> std::optional<std::string> {
        auto info = corvantis::TamberlynIPCServer::getSignatureInfoDict();
        if (!info) return std::nullopt;
        auto found = info->find("CFBundleIdentifier");
        if (found == info->end() || !found->second.asString()) return std::nullopt;
        return *found->second.asString();
    };
    services.installation = [](const std::string& identifier) { return HelperInstallation::forIdentifier(identifier); };
    services.unloadJob = [](const HelperInstallation& installation) {
        if (!installation.machineInstallation || !platform::SocketActivation::systemdIsRunning()) {
            ::kill(::getpid(), SIGTERM);
            return;
        }
        std::vector<std::string> arguments{"--no-block", "disable", "--now"};
        arguments.insert(arguments.end(), installation.jobNames.begin(), installation.jobNames.end());
        corvantis::Platform::runProcess("/bin/systemctl", arguments, std::nullopt, std::nullopt, std::nullopt, true);
    };
    services.launchUpdater = spawnUpdater;
    services.signatureInfo = [] { return corvantis::TamberlynIPCServer::getSignatureInfoDict(); };
    return services;
}

namespace {

const HelperUpdateServices& servicesOf(const HelperServiceEnvironment& environment)
{
    static const HelperUpdateServices standard = HelperUpdateServices::standard();
    return environment.update ? *environment.update : standard;
}

} // namespace

IPCDictionary TamberlynHelper::handleInstallHelperTools(const std::string& appBundlePath)
{
    // The dispatcher runs this on updateQueue.
    auto result = TamberlynHelperTools::installTools(fs::path(appBundlePath), servicesOf(environment_).signatureInfo());
    // The list file is the secure settings file.
    SecureSettings::shared().reload();
    if (result.success) return IPCDictionary{{"status", "OK"}, {"output", ""}};
    return IPCDictionary{{"status", "ERROR"}, {"output", result.message.value_or("")}};
}

std::optional<IPCDictionary> TamberlynHelper::handleUpdateHelper(const std::string& appBundlePath)
{
    updateQueue_->sync([&] { installUpdate(appBundlePath); });
    return IPCDictionary{{"status", "OK"}};
}

void TamberlynHelper::installUpdate(const std::string& appBundlePath)
{
    const auto& services = servicesOf(environment_);
    std::error_code error;
    const fs::path source = fs::weakly_canonical(fs::path(appBundlePath), error);
    if (error || !corvantis::isDirectoryAndExists(source)) return log("Invalid update bundle path");

    auto temporary = corvantis::Platform::temporaryDirectory("update");
    if (!temporary) return log("Temporary directory creation failed");
    // Kept once the updater runs from it; of no use to anyone after a failure.
    bool launched = false;
    struct RemoveUnlessLaunched {
        fs::path path;
        const bool& launched;
        ~RemoveUnlessLaunched()
        {
            std::error_code ignored;
            if (!launched) fs::remove_all(path, ignored);
        }
    } removeUnlessLaunched{*temporary, launched};

    fs::path copy;
    if (auto problem = copySecuredBundle(source, *temporary, copy)) return log(*problem);
    auto requirement = upgradeRequirement(false, services.signatureInfo());
    if (!requirement || !checkCodeSignature(copy, *requirement, std::nullopt))
        return log("Code signature on update bundle is invalid");
    auto executableName = bundleInfoString(copy, "CFBundleExecutable");
    if (!executableName) return log("The bundle is not a valid application bundle");

    const fs::path executable = copy / "Contents" / "MacOS" / *executableName;
    const std::vector<std::string> arguments{"-automaticInstallHelperTool", "YES", "-helperPid",
                                             std::to_string(::getpid())};
    const bool wasExiting = exiting_.exchange(true);
    updating_ = true;
    if (!services.launchUpdater(executable, arguments)) {
        // Nothing will end this helper on our behalf: take the flags back so that it idles out
        // and honours signals as before.
        updating_ = false;
        if (!wasExiting) exiting_ = false;
        return log("Running the updater failed");
    }
    launched = true;
    handleUninstallHelper();
}

std::optional<IPCDictionary> TamberlynHelper::handleUninstallHelper(const std::string& authorization,
                                                                    const std::shared_ptr<TamberlynIPCConnection>& sender)
{
    // Limited clients may send it, so being signed by the team is not enough: removing the
    // helper is an administrator's decision.
    const auto user = sender ? sender->userIdentifier() : std::nullopt;
    if (user != 0u && !authorizationGranted(authorization, sender)) return IPCDictionary{{"status", "AUTHFAIL"}};
    return handleUninstallHelper();
}

std::optional<IPCDictionary> TamberlynHelper::handleUninstallHelper()
{
    const IPCDictionary done{{"status", "OK"}};
    const auto& services = servicesOf(environment_);
    auto identifier = services.bundleIdentifier();
    if (!identifier) return done;
    const HelperInstallation installation = services.installation(*identifier);
    exiting_ = true;
    uninstalling_ = true;
    std::error_code ignored;
    fs::remove(installation.executable, ignored);
    services.unloadJob(installation);
    for (const auto& job : installation.jobFiles) fs::remove(job, ignored);
    return done;
}

} // namespace tamberlyn::helper
