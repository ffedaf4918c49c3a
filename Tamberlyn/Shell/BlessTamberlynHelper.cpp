#include "Tamberlyn/Shell/BlessTamberlynHelper.hpp"

#include "CorvantisCore/Sockets/TamberlynIPCConnection.hpp"
#include "Tamberlyn/Shell/ApplicationContext.hpp"
#include "com_corvantis_TamberlynHelper/Shared/TamberlynAuthorization.hpp"
#include "platform/dispatch/DispatchGroup.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/PropertyListSerialization.hpp"
#include "platform/launch/ServiceManagement.hpp"
#include "platform/security/Authorization.hpp"
#include "platform/security/SecCode.hpp"

#include <unistd.h>

#include <atomic>
#include <iostream>
#include <limits>

namespace tamberlyn {

namespace fs = std::filesystem;
using platform::PropertyList;

namespace {

constexpr const char* blessRight = "com.apple.ServiceManagement.blesshelper";

void say(const std::string& line)
{
    std::cout << line << std::endl;
}

Services servicesInUse()
{
    return ApplicationContext::currentServices();
}

std::string urlDescription(const fs::path& path)
{
    return "file://" + path.string();
}

// Code-signing calls run on a user-initiated global queue while the caller waits.
template <typename Work>
void onSigningQueue(Work work)
{
    auto group = platform::DispatchGroup::create();
    platform::DispatchQueue::global(platform::QoS::userInitiated)->async(group, [&] { work(); });
    group->wait();
}

PropertyList::Dictionary infoOf(const fs::path& bundle)
{
    try {
        auto info = platform::PropertyListSerialization::readFile(bundle / "Contents/Info.plist");
        if (const auto* dictionary = info.asDictionary()) return *dictionary;
    } catch (const std::exception&) {
    }
    return {};
}

} // namespace

fs::path BlessTamberlynHelper::bundleURL()
{
    // The main bundle's resources are <bundle>/Contents/Resources.
    const fs::path bundle = platform::Bundle::main().resourcePath().parent_path().parent_path();
    if (bundle.extension() == ".framework") return bundle / "Resources" / "Helper Install.app";
    return bundle;
}

BlessTamberlynHelper::BlessTamberlynHelper()
{
    jobBless = [](const std::string& label, std::string* error) { return platform::SMJobBless(label, error); };
    fs::path bundle = platform::Bundle::main().resourcePath().parent_path().parent_path();
    PropertyList::Dictionary info = platform::Bundle::main().infoDictionary();
    if (bundle.extension() == ".framework") {
        const fs::path inner = bundle / "Resources" / "Helper Install.app";
        auto innerInfo = infoOf(inner);
        if (!innerInfo.empty()) info = std::move(innerInfo);
    }
    auto entry = info.find("SMPrivilegedExecutables");
    if (entry == info.end() || !entry->second.asDictionary() || entry->second.asDictionary()->empty()) return;
    const auto& executables = *entry->second.asDictionary();
    for (const auto& [key, value] : executables)
        if (!value.asString()) return;
    const auto& [key, value] = *executables.begin();
    helperLabel = key;
    helperPath = "Contents/Library/LaunchServices/" + key;
    helperSecRequirement = *value.asString();
    xpcServiceName = key;
}

std::int64_t BlessTamberlynHelper::parseHelperVersion(const std::string& text)
{
    std::size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    if (at == text.size()) return -1;
    // Accumulated as a negative number so that the smallest value fits too.
    std::int64_t value = 0;
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (c < '0' || c > '9') return -1;
        const int digit = c - '0';
        if (value < (lowest + digit) / 10) return -1;
        value = value * 10 - digit;
    }
    if (negative) return value;
    if (value == lowest) return -1;
    return -value;
}

std::int64_t BlessTamberlynHelper::codeVersion(const fs::path& url)
{
    platform::SecStaticCodeRef code;
    const auto created = platform::SecStaticCodeCreateWithPath(url, platform::kSecCSDefaultFlags, &code);
    if (created != platform::errSecSuccess) {
        say("SecStaticCodeCreateWithPath() error for " + urlDescription(url) + ": " + std::to_string(created));
        return -1;
    }
    PropertyList information;
    platform::OSStatus copied = platform::errSecCSInvalidObjectRef;
    onSigningQueue([&] { copied = platform::SecCodeCopySigningInformation(code, platform::kSecCSDefaultFlags, &information); });
    if (copied != platform::errSecSuccess) {
        say("SecCodeCopySigningInformation() error for " + urlDescription(url) + ": " + std::to_string(copied));
        return -1;
    }
    const auto* dictionary = information.asDictionary();
    if (!dictionary) return -1;
    auto plist = dictionary->find(platform::kSecCodeInfoPList);
    if (plist == dictionary->end() || !plist->second.asDictionary()) return -1;
    auto version = plist->second.asDictionary()->find("CFBundleVersion");
    if (version == plist->second.asDictionary()->end() || !version->second.asString()) return -1;
    return parseHelperVersion(*version->second.asString());
}

std::optional<PropertyList::Dictionary> BlessTamberlynHelper::launchdJobPlist(const std::string& label)
{
    return platform::SMJobCopyDictionary(label);
}

std::int64_t BlessTamberlynHelper::packagedHelperVersion()
{
    if (!helperPath) return -1;
    return codeVersion(bundleURL() / *helperPath);
}

HelperStatus BlessTamberlynHelper::helperStatus()
{
    auto job = launchdJobPlist(xpcServiceName);
    if (!job) return HelperStatus::needsInstall;
    auto arguments = job->find("ProgramArguments");
    if (arguments == job->end() || !arguments->second.asArray() || arguments->second.asArray()->empty())
        return HelperStatus::needsInstall;
    for (const auto& word : *arguments->second.asArray())
        if (!word.asString()) return HelperStatus::needsInstall;
    const fs::path installed(*arguments->second.asArray()->front().asString());
    const std::int64_t installedVersion = codeVersion(installed);
    currentlyInstalled = true;
    if (platform::SMAppServiceStatusForLegacyJob(xpcServiceName) == platform::SMAppServiceStatus::requiresApproval)
        return HelperStatus::disabled;
    const std::int64_t packaged = packagedHelperVersion();
    if (packaged < installedVersion) return HelperStatus::needsInstall;
    if (!helperSecRequirement) return HelperStatus::needsInstall;
    platform::SecRequirementRef requirement;
    if (platform::SecRequirementCreateWithString(*helperSecRequirement, platform::kSecCSDefaultFlags, &requirement) !=
        platform::errSecSuccess)
        return HelperStatus::needsInstall;
    platform::SecStaticCodeRef code;
    if (platform::SecStaticCodeCreateWithPath(installed, platform::kSecCSDefaultFlags, &code) != platform::errSecSuccess)
        return HelperStatus::needsInstall;
    platform::OSStatus valid = platform::errSecCSReqFailed;
    onSigningQueue([&] {
        valid = platform::SecStaticCodeCheckValidityWithErrors(code, platform::kSecCSDefaultFlags, requirement);
    });
    if (valid != platform::errSecSuccess) return HelperStatus::needsInstall;
    return packaged > installedVersion ? HelperStatus::needsUpgrade : HelperStatus::upToDate;
}

std::optional<fs::path> BlessTamberlynHelper::enclosingApplication(const fs::path& bundle)
{
    fs::path folder = bundle.lexically_normal();
    if (!folder.has_filename()) folder = folder.parent_path();
    for (folder = folder.parent_path(); !folder.empty() && folder != folder.root_path(); folder = folder.parent_path())
        if (folder.extension() == ".app") return folder;
    return std::nullopt;
}

bool BlessTamberlynHelper::installHelper()
{
    if (!helperLabel) return false;
    platform::LSRegisterURL(bundleURL(), false);
    return blessHelper(*helperLabel, currentlyInstalled);
}

bool BlessTamberlynHelper::blessHelper(const std::string& label, bool installed)
{
    const Services services = servicesInUse();
    std::string name = "Tamberlyn";
    std::optional<fs::path> icon;
    if (auto application = enclosingApplication(bundleURL())) {
        auto info = infoOf(*application);
        if (!info.empty()) {
            if (auto found = info.find("CFBundleName"); found != info.end() && found->second.asString())
                name = *found->second.asString();
            if (auto found = info.find("CFBundleIconFile"); found != info.end() && found->second.asString())
                icon = *application / "Contents/Resources" / *found->second.asString();
        }
    }
    platform::AuthorizationRef authorization;
    if (platform::AuthorizationCreate({}, platform::kAuthorizationFlagDefaults, &authorization) !=
        platform::errAuthorizationSuccess)
        return false;
    // polkit decides for this process (pkexec asks it again for the installer, and
    // auth_admin_keep spares the user a second prompt); root needs no administrator's word.
    // The prompt's name and icon are those of the action file polkit shows.
    platform::OSStatus status = platform::errAuthorizationSuccess;
    auto authority = platform::authorizationAuthority();
    const bool polkit = dynamic_cast<platform::PolkitAuthority*>(authority.get()) != nullptr;
    if (::geteuid() != 0 || !polkit) {
        auto subject = platform::AuthorizationSubject::ofProcess(::getpid(), ::geteuid());
        status = subject && authority && authority->checkAuthorization(*subject, blessRight, true)
                     ? platform::errAuthorizationSuccess
                     : platform::errAuthorizationDenied;
    }
    (void)name;
    (void)icon;
    if (status != platform::errAuthorizationSuccess) {
        say("AuthorizationCopyRights() error for Error Domain=NSOSStatusErrorDomain Code=" + std::to_string(status) +
            ": " + std::to_string(status));
        return false;
    }
    if (installed) {
        auto channel = services.helperChannel(xpcServiceName, nullptr, true);
        if (channel && channel->isEstablished()) {
            // The old helper removes itself only for an administrator (root needs no form).
            auto admin = helper::TamberlynAuthorization::fromExternalForm(std::nullopt);
            const std::string form = admin ? admin->externalFormText() : std::string();
            channel->send("uninstallHelper", corvantis::IPCDictionary{{"authorization", PropertyList(form)}}, true, 0);
            channel->disconnect();
        }
        for (int attempt = 0; attempt < 10; ++attempt) {
            if (!launchdJobPlist(xpcServiceName)) break;
            services.sleep(std::chrono::milliseconds(500));
        }
    }
    std::string error;
    if (jobBless(label, &error)) return true;
    say("SMJobBless() error " + error);
    return false;
}

bool BlessTamberlynHelper::upgradeHelper()
{
    const Services services = servicesInUse();
    say("Upgrading helper...");
    auto manual = [&] {
        say("Attempting manual upgrade of helper...");
        if (!helperLabel) return false;
        platform::LSRegisterURL(bundleURL(), false);
        return blessHelper(*helperLabel, currentlyInstalled);
    };
    auto channel = services.helperChannel(xpcServiceName, nullptr, true);
    if (!channel || !channel->isEstablished()) return manual();

    auto timedOut = std::make_shared<std::atomic<bool>>(false);
    platform::DispatchQueue::global(platform::QoS::background)->asyncAfter(std::chrono::seconds(10), [timedOut, channel] {
        *timedOut = true;
        channel->disconnect();
    });
    channel->send("updateHelper", corvantis::IPCDictionary{{"appBundlePath", PropertyList(bundleURL().string())}}, true, 0);
    if (*timedOut) {
        say("Attempting manual upgrade of helper due to timeout...");
        if (!helperLabel) return false;
        platform::LSRegisterURL(bundleURL(), false);
        return blessHelper(*helperLabel, currentlyInstalled);
    }
    for (int attempt = 0; attempt < 20; ++attempt) {
        auto fresh = services.helperChannel(xpcServiceName, nullptr, true);
        // The old helper may still answer on its way out; the new one is back once its job
        // description is there again.
        if (fresh && fresh->isEstablished() && launchdJobPlist(xpcServiceName)) {
            const HelperStatus status = helperStatus();
            fresh->disconnect();
            if (status == HelperStatus::upToDate) {
                say("Helper was automatically updated successfully.");
                return true;
            }
            say("Automatic update of helper failed");
            return manual();
        }
        if (fresh) fresh->disconnect();
        services.sleep(std::chrono::milliseconds(500));
    }
    say("Automatic update of helper failed");
    return manual();
}

} // namespace tamberlyn
