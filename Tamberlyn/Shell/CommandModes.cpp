#include "Tamberlyn/Shell/CommandModes.hpp"

#include "CorvantisCore/Sockets/TamberlynIPCConnection.hpp"
#include "Tamberlyn/Shell/BlessTamberlynHelper.hpp"
#include "Tamberlyn/Shell/ApplicationContext.hpp"
#include "com_corvantis_TamberlynHelper/Shared/TamberlynAuthorization.hpp"
#include "platform/foundation/Paths.hpp"
#include "platform/launch/ServiceManagement.hpp"
#include "platform/security/ProcessState.hpp"

#include <signal.h>
#include <sys/prctl.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlyn {

namespace fs = std::filesystem;
using platform::PropertyList;

namespace {

const PropertyList* argument(const PropertyList::Dictionary& arguments, const char* key)
{
    auto found = arguments.find(key);
    return found == arguments.end() ? nullptr : &found->second;
}

bool boolArgument(const PropertyList::Dictionary& arguments, const char* key)
{
    const auto* value = argument(arguments, key);
    return value && value->boolValue().value_or(false);
}

Services servicesInUse()
{
    return ApplicationContext::currentServices();
}

void say(const char* line)
{
    std::cout << line << std::endl;
}

void install()
{
    BlessTamberlynHelper helper;
    if (!helper.helperLabel) return;
    (void)helper.installHelper();
}

// Whether `path` lies below `folder` (both resolved).
bool liesInside(const fs::path& path, const fs::path& folder)
{
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(path, error);
    if (error) return false;
    const fs::path base = fs::weakly_canonical(folder, error);
    if (error) return false;
    auto [end, at] = std::mismatch(base.begin(), base.end(), resolved.begin(), resolved.end());
    return end == base.end() && at != resolved.end();
}

int automaticInstall(pid_t helperPid, const fs::path& bundle)
{
    const Services services = servicesInUse();
    say("Installing Helper Tool");
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (::kill(helperPid, 0) != 0 && errno == ESRCH) break;
        services.sleep(std::chrono::seconds(1));
    }
    install();
    std::error_code ignored;
    fs::remove_all(bundle, ignored);
    const fs::path holder = bundle.parent_path();
    if (fs::weakly_canonical(holder.parent_path(), ignored) ==
        fs::weakly_canonical(platform::Paths::temporaryDirectory(), ignored))
        fs::remove_all(holder, ignored);
    return 0;
}

int changeSecureSetting(const std::string& setting, bool value)
{
    const Services services = servicesInUse();
    auto authorization = helper::TamberlynAuthorization::fromExternalForm(std::nullopt);
    const std::string externalForm = authorization ? authorization->externalFormText() : "";
    auto channel = services.helperChannel("com.corvantis.TamberlynHelper", nullptr, true);
    if (!channel || !channel->isEstablished()) {
        say("Changing the setting failed");
        return 1;
    }
    auto reply = channel->send("setSecureGlobalSetting",
                               corvantis::IPCDictionary{{"setting", PropertyList(setting)},
                                                        {"value", PropertyList(std::int64_t{value ? 1 : 0})},
                                                        {"authorization", PropertyList(externalForm)}},
                               true, 10);
    channel->disconnect();
    if (reply) {
        auto status = reply->find("status");
        if (status != reply->end() && status->second.asString() && *status->second.asString() == "OK") {
            say("The setting was changed successfully");
            return 0;
        }
    }
    say("Changing the setting failed");
    return 1;
}

} // namespace

void denyDebuggerAttachment()
{
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

void restartWithoutCodeLoadingEnvironment(char** argv)
{
    // Set in the restarted program's environment, so that a restart never repeats.
    static constexpr const char* marker = "TAMBERLYN_ENVIRONMENT_CLEARED";
    std::vector<char*> kept;
    bool found = false;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        const auto name = text.substr(0, text.find('='));
        if (platform::isCodeLoadingVariable(name)) found = true;
        else if (name != marker) kept.push_back(*entry);
    }
    const bool restarted = std::getenv(marker) != nullptr;
    ::unsetenv(marker);
    if (!found) return;
    if (restarted) {
        std::cout << "The environment still loads code after a restart; the helper will refuse this start" << std::endl;
        return;
    }
    std::string markerEntry = std::string(marker) + "=1";
    kept.push_back(markerEntry.data());
    kept.push_back(nullptr);
    ::execve("/proc/self/exe", argv, kept.data());
    std::cout << "Cannot restart without the environment that loads code: " << std::strerror(errno) << std::endl;
}

std::optional<int> runCommandMode(const PropertyList::Dictionary& arguments, const fs::path& bundle)
{
    if (boolArgument(arguments, "installHelperTool")) {
        say("Installing Helper Tool");
        install();
        return 0;
    }
    if (boolArgument(arguments, "automaticInstallHelperTool")) {
        const auto* pid = argument(arguments, "helperPid");
        const std::int64_t helperPid = pid ? pid->integerValue().value_or(0) : 0;
        // A process id is 32 bits wide; and only a copy the helper made in the temporary folder
        // may delete itself.
        if (helperPid >= 1 && helperPid <= std::numeric_limits<std::int32_t>::max() &&
            liesInside(bundle, platform::Paths::temporaryDirectory()))
            return automaticInstall(static_cast<pid_t>(helperPid), bundle);
    }
    if (boolArgument(arguments, "setSecureGlobalSetting")) {
        const auto* setting = argument(arguments, "setting");
        const auto* value = argument(arguments, "value");
        if (setting && setting->asString() && value && value->asString())
            return changeSecureSetting(*setting->asString(), value->boolValue().value_or(false));
    }
    return std::nullopt;
}

} // namespace tamberlyn
