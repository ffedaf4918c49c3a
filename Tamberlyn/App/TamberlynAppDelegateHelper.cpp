// The launch's helper steps: the helper check, the connection to the helper and the tools
// update.

#include "CorvantisCore/Sockets/TamberlynIPCConnection.hpp"
#include "Tamberlyn/Shell/Application.hpp"
#include "Tamberlyn/Shell/BlessTamberlynHelper.hpp"
#include "Tamberlyn/Shell/SupportSite.hpp"
#include "Tamberlyn/App/TamberlynAppDelegate.hpp"
#include "com_corvantis_TamberlynHelper/Shared/TamberlynHelperTools.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/LocalizedString.hpp"
#include "platform/foundation/PropertyListSerialization.hpp"
#include "platform/launch/ServiceManagement.hpp"
#include "platform/ui/Application.hpp"

#include <iostream>

namespace tamberlyn {

namespace fs = std::filesystem;
using platform::localizedString;

namespace {

// The same name starts the helper's job and opens the channel to it, so both steps address one
// service.
constexpr const char* helperServiceName = "com.corvantis.TamberlynHelper";

// Hands the channel's events to the delegate while it exists, without keeping it.
class HelperChannelReceiver final : public corvantis::TamberlynIPCDelegate {
public:
    // The callback is copied here, so a function assigned to the delegate's field afterwards
    // doesn't reach this receiver. An empty one is accepted and skipped when the channel drops.
    explicit HelperChannelReceiver(std::function<void()> lost) : lost_(std::move(lost)) {}
    bool validateCommand(const std::string&, const corvantis::IPCDictionary&) override { return true; }
    std::optional<corvantis::IPCDictionary> processCommand(const std::string&, const corvantis::IPCDictionary&,
                                                           const std::shared_ptr<corvantis::TamberlynIPCConnection>&) override
    {
        // No reply: commands arriving from the helper's side pass validation but get no answer
        // from the application.
        return std::nullopt;
    }
    void clientConnected(const std::shared_ptr<corvantis::TamberlynIPCConnection>&) override {}
    void clientDisconnected(const std::shared_ptr<corvantis::TamberlynIPCConnection>&) override
    {
        // Called on whichever thread the channel reports from. The callback the launch supplies
        // moves to the main queue itself, so nothing is switched here.
        if (lost_) lost_();
    }

private:
    std::function<void()> lost_;
};

// Reads the integer "Version" of a tools list. A file that can't be read, a root that isn't a
// dictionary, and a missing or non-integer entry all give nullopt, which updateHelperTools takes
// as "unknown" and not as "outdated".
std::optional<std::int64_t> toolsVersion(const fs::path& list)
{
    try {
        auto value = platform::PropertyListSerialization::readFile(list);
        const auto* dictionary = value.asDictionary();
        if (!dictionary) return std::nullopt;
        auto version = dictionary->find("Version");
        if (version == dictionary->end() || !version->second.isInteger()) return std::nullopt;
        return version->second.asInt64();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The bundle folder lies two levels above the resource folder: resources in
// /opt/X/Contents/Resources give /opt/X.
fs::path mainBundlePath()
{
    return platform::Bundle::main().resourcePath().parent_path().parent_path();
}

} // namespace

// Can return with the process still running, since the application object asks its delegate first
// and the answer may be to wait. Callers therefore have to return right after it and not count on
// the process ending here.
void TamberlynAppDelegate::terminate()
{
    auto& application = platform::Application::shared();
    if (application.delegate() && !application.hasTerminated()) {
        application.terminate();
        return;
    }
    services().exit(0);
}

// Title, message and buttons are passed as untranslated text and looked up here. The result is the
// position of the chosen button in the list as given, so reordering a caller's buttons changes
// what its index tests mean.
int TamberlynAppDelegate::showAlert(const std::string& title, const std::string& message,
                                    const std::vector<std::string>& buttons)
{
    std::vector<std::string> localized;
    for (const auto& button : buttons) localized.push_back(localizedString(button));
    return services().showAlert(localizedString(title), localizedString(message), localized);
}

bool TamberlynAppDelegate::checkHelperInstallation()
{
    BlessTamberlynHelper helper;
    // Answers false itself so that it can end a chain such as `upgradeHelper() || failed()`: the
    // alert and the termination happen just when the left side was false.
    auto failed = [&] {
        showAlert("Tamberlyn Helper Tool Installation Failed",
                  "Tamberlyn was unable to install its helper tool and must now quit. Please reopen Tamberlyn to try again.",
                  {"Quit"});
        terminate();
        return false;
    };
    switch (helper.helperStatus()) {
    case HelperStatus::upToDate:
        return true;
    case HelperStatus::needsUpgrade:
        return helper.upgradeHelper() || failed();
    case HelperStatus::needsInstall: {
        const int chosen = showAlert(
            "Tamberlyn Helper Tool Installation",
            "Tamberlyn has detected that it needs to install or update its helper tool.\n\nThe helper tool is required "
            "to allow VPN connections to be created and managed securely. It must be installed for Tamberlyn to "
            "function.\n\nTo proceed please click the Install button below. You will be prompted for administrator "
            "rights to authorize the install.",
            {"Install", "Quit"});
        // Index 0 is "Install". Any other result counts as declining, and the application ends
        // without the failure alert.
        if (chosen != 0) {
            terminate();
            return false;
        }
        // Blessing needs the label, so a helper without one is handled as a failed installation.
        if (!helper.helperLabel) return failed();
        platform::LSRegisterURL(mainBundlePath(), false);
        return helper.blessHelper(*helper.helperLabel, helper.currentlyInstalled) || failed();
    }
    case HelperStatus::disabled: {
        const int chosen = showAlert(
            "Error: Tamberlyn Helper Tool Disabled",
            "Tamberlyn has detected that its helper tool has been disabled.\n\nThe helper tool is required to allow VPN "
            "connections to be created and managed securely. It must be enabled for Tamberlyn to function.\n\nPlease "
            "enable it in System Settings and reopen Tamberlyn.",
            {"Open System Settings", "Quit", "Help"});
        // Here the service manager's settings are a command the user runs.
        if (chosen == 0) std::cout << platform::enableCommandForLegacyJob(helper.xpcServiceName) << std::endl;
        // The indices follow the button list: 0 settings, 1 quit, 2 help. Whichever is chosen, the
        // application terminates below, because the helper has to be enabled before the next
        // start.
        if (chosen == 2)
            std::cout << supportSite << "/support/kb/article/error-tamberlyn-helper-tool-disabled/" << std::endl;
        terminate();
        return false;
    }
    }
    return true;
}

bool TamberlynAppDelegate::connectToHelper()
{
    // Without systemd nothing starts the helper when its socket is first used.
    if (services().startHelperJob) services().startHelperJob(helperServiceName);
    // A failed attempt is followed by a pause of 500 ms, the last one too, so giving up takes at
    // least 12 × 500 ms = 6 seconds.
    for (int attempt = 0; attempt < 12; ++attempt) {
        // No delegate is passed while attempts are still being made. One that fails therefore
        // doesn't report a lost connection to the user; the receiver is attached once the channel
        // is established.
        context_->tamberlynIPC = services().helperChannel(helperServiceName, nullptr, true);
        if (context_->tamberlynIPC && context_->tamberlynIPC->isEstablished()) {
            // The receiver is made once and copies helperConnectionLost at this moment, which is
            // why the launch assigns that function before calling this method. The member keeps
            // the receiver alive for the channel's use.
            if (!helperChannelReceiver_) helperChannelReceiver_ = std::make_shared<HelperChannelReceiver>(helperConnectionLost);
            context_->tamberlynIPC->setDelegate(helperChannelReceiver_);
            return true;
        }
        // The half-open channel is closed before the next attempt replaces it in the context.
        if (context_->tamberlynIPC) context_->tamberlynIPC->disconnect();
        services().sleep(std::chrono::milliseconds(500));
    }
    showAlert("Tamberlyn Helper Connection Failed",
              "Tamberlyn was unable to connect to its helper tool and must now quit. Please ensure that Tamberlyn has "
              "been correctly installed and isn't being blocked by any network security software, and then reopen "
              "Tamberlyn to try again.",
              {"Quit"});
    terminate();
    return false;
}

bool TamberlynAppDelegate::updateHelperTools()
{
    // Tools that fail the validity check are reinstalled whatever their version says, so this test
    // comes before the version comparison.
    if (!TamberlynHelperTools::installedToolsValid()) return installHelperTools();
    auto installed = toolsVersion(Application::systemSupportFolder() / "TamberlynTools.plist");
    // With either version unknown the comparison means nothing, and the tools that passed the
    // check above stay in place.
    if (!installed) return true;
    auto shipped = toolsVersion(platform::Bundle::main().resourcePath() / "TamberlynTools.plist");
    // The test is for difference, not age: installed 7 with shipped 5 reinstalls just as installed
    // 5 with shipped 7 does, so the tools match the running application after a downgrade too.
    if (!shipped || *installed == *shipped) return true;
    std::cout << "Updating helper tools" << std::endl;
    return installHelperTools();
}

bool TamberlynAppDelegate::installHelperTools()
{
    // The request travels over the channel that connectToHelper stored in the context. Without one
    // there is nothing to ask, and the launch isn't stopped.
    if (!context_->tamberlynIPC) return true;
    auto reply = context_->tamberlynIPC->send(
        "installHelperTools", corvantis::IPCDictionary{{"appBundlePath", platform::PropertyList(mainBundlePath().string())}},
        true, 0);
    if (!reply) return true;
    auto status = reply->find("status");
    auto output = reply->find("output");
    // Both entries must be strings before they are read below. A reply of another shape isn't
    // taken as a failure.
    if (status == reply->end() || !status->second.asString() || output == reply->end() || !output->second.asString())
        return true;
    // Just the exact status "ERROR" ends the launch. Any other text counts as done, so a new
    // failure status on the helper's side would need a case here.
    if (*status->second.asString() != "ERROR") return true;
    const std::string message =
        "Tamberlyn was unable to install or upgrade its helper tools and must now quit. Please ensure that Tamberlyn has "
        "been correctly installed and isn't being blocked by any security software, and then reopen Tamberlyn to try "
        "again.\n\nError: " +
        *output->second.asString();
    showAlert("Helper Tools Installation Failed", message, {"Quit"});
    terminate();
    return false;
}

} // namespace tamberlyn
