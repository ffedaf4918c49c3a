/*
 * Keeps the process-wide delegate in a locked slot, supplies the real services and pauses Time
 * Machine backups while connections are up. Callers take a shared_ptr from the slot, so a delegate
 * replaced meanwhile lives on until they let go. updateActiveConnections asks the defaults tool
 * whether backups are on, sends the helper a stop or start command, and records in
 * disabledTimeMachine whether a restart is owed. A command the helper answers with "ERROR" leaves
 * that record alone and leads to an alert. ScopedAppDelegate swaps a delegate into the slot and
 * puts the earlier one back when it goes.
 */
#include "Tamberlyn/Shell/TamberlynAppDelegate.hpp"

#include "CorvantisCore/Core/Platform.hpp"
#include "CorvantisCore/Sockets/TamberlynIPCConnection.hpp"
#include "Tamberlyn/Shell/UserSettings.hpp"
#include "CorvantisCore/Core/DispatchHelpers.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/DispatchTimer.hpp"
#include "platform/foundation/LocalizedString.hpp"
#include "platform/launch/ServiceManagement.hpp"
#include "platform/ui/Alert.hpp"
#include "platform/ui/Application.hpp"

#include <cstdlib>
#include <mutex>
#include <thread>

namespace tamberlyn {

namespace {

// The installed delegate. A plain lock rather than std::atomic<std::shared_ptr>, whose
// lock-bit implementation in libstdc++ thread checkers cannot follow.
class SharedDelegate {
public:
    // Returns a copy made under the lock, so the caller's reference keeps the delegate alive even
    // if another thread replaces it right afterwards.
    std::shared_ptr<TamberlynAppDelegate> load() const
    {
        std::lock_guard lock(mutex_);
        return delegate_;
    }
    void store(std::shared_ptr<TamberlynAppDelegate> delegate)
    {
        std::shared_ptr<TamberlynAppDelegate> old = exchange(std::move(delegate));
        // `old` is released here, outside the lock: a delegate's end may reach shared().
    }
    // Swaps the new delegate in and hands the old one back in a single locked step, so no other
    // store can slip between reading and replacing. The old delegate's last reference may then be
    // the caller's, which decides where it is destroyed.
    std::shared_ptr<TamberlynAppDelegate> exchange(std::shared_ptr<TamberlynAppDelegate> delegate)
    {
        std::lock_guard lock(mutex_);
        std::swap(delegate_, delegate);
        return delegate;
    }

private:
    // Mutable because load() is const and still has to lock.
    mutable std::mutex mutex_;
    std::shared_ptr<TamberlynAppDelegate> delegate_;
};

SharedDelegate& sharedDelegate()
{
    // Made on first use, so the slot exists even when another file's static initialiser asks for
    // it; the language makes this initialisation thread-safe.
    static SharedDelegate delegate;
    return delegate;
}

} // namespace

Services Services::standard()
{
    // Every hook is assigned below; defaultsTool keeps its default path from the struct.
    Services services;
    services.helperChannel = [](const std::string& serviceName,
                                std::shared_ptr<corvantis::TamberlynIPCDelegate> delegate, bool validateRequirement) {
        return corvantis::TamberlynIPCConnection::fromServiceName(serviceName, std::move(delegate),
                                                                  validateRequirement);
    };
    services.now = [] { return std::chrono::time_point_cast<platform::Date::duration>(std::chrono::system_clock::now()); };
    services.runProcess = [](const std::filesystem::path& url, const std::optional<std::vector<std::string>>& arguments,
                             const std::optional<std::filesystem::path>& workingDirectory,
                             const std::optional<std::map<std::string, std::string>>& environment,
                             std::optional<int> timeout, bool includeStdErrOutput, bool disclaimResponsibility) {
        return corvantis::Platform::runProcessReturnString(url, arguments, workingDirectory, environment, timeout,
                                                           includeStdErrOutput, disclaimResponsibility);
    };
    services.exit = [](int status) { std::exit(status); };
    services.sleep = [](std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); };
    services.showAlert = [](const std::string& title, const std::string& message,
                            const std::vector<std::string>& buttons) {
        int chosen = 0;
        // A caller off the main thread waits here until the alert is dismissed, as the button
        // index is needed for the return value.
        corvantis::syncOnMain([&] {
            platform::Alert alert;
            alert.setMessageText(title);
            alert.setInformativeText(message);
            for (const auto& button : buttons) alert.addButtonWithTitle(button);
            // 1000, 1001 and 1002 for the buttons in order; anything else counts as the first.
            const long response = alert.runModal();
            // The upper bound follows the number of buttons: with two, 1001 gives 1 but 1002 falls
            // back to 0.
            chosen = response >= 1000 && response < 1000 + static_cast<long>(buttons.size()) ? int(response - 1000) : 0;
        });
        return chosen;
    };
    services.startHelperJob = [](const std::string& label) { platform::startInstalledJob(label); };
    services.openURL = [](const std::string& url) {
        // xdg-open may wait for the handler; the caller does not.
        platform::DispatchQueue::global()->async([url] {
            // The program's output is discarded, and 30 is passed as its timeout, so a failed
            // launch is not reported to whoever asked for the address.
            corvantis::Platform::runProcessReturnString("/usr/bin/xdg-open", std::vector<std::string>{url},
                                                        std::nullopt, std::nullopt, 30, true, false);
        });
    };
    return services;
}

TamberlynAppDelegate::TamberlynAppDelegate(Services services) : services_(std::move(services)) {}

TamberlynAppDelegate::~TamberlynAppDelegate() = default;

std::shared_ptr<TamberlynAppDelegate> TamberlynAppDelegate::shared()
{
    return sharedDelegate().load();
}

void TamberlynAppDelegate::setShared(std::shared_ptr<TamberlynAppDelegate> delegate)
{
    sharedDelegate().store(std::move(delegate));
}

platform::Date TamberlynAppDelegate::currentDate()
{
    // One local reference serves both the test and the call, so the delegate cannot disappear
    // between them. A delegate with an empty clock hook falls through to the system clock.
    auto delegate = shared();
    if (delegate && delegate->services_.now) return delegate->services_.now();
    return std::chrono::time_point_cast<platform::Date::duration>(std::chrono::system_clock::now());
}

// --- Time Machine --------------------------------------------------------------------------------

namespace {

// The reply's "status" when every value of the reply is text.
std::optional<std::string> replyStatus(const std::optional<corvantis::IPCDictionary>& reply)
{
    if (!reply) return std::nullopt;
    // A single non-text value voids the whole reply: a "status" of "ERROR" beside a numeric entry
    // yields nothing, which the caller does not count as a failure. Past this loop, asString() on
    // the status is known to hold a value.
    for (const auto& [key, value] : *reply)
        if (!value.asString()) return std::nullopt;
    auto status = reply->find("status");
    if (status == reply->end()) return std::nullopt;
    return *status->second.asString();
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

} // namespace

// Ignores surrounding white space, so "1\n" and " YES " count as on. The match is exact and
// case-sensitive: "yes", "0" and blank output all count as off.
bool TamberlynAppDelegate::timeMachineBackupsOn(const std::string& defaultsOutput)
{
    std::size_t begin = 0, end = defaultsOutput.size();
    while (begin < end && isSpace(defaultsOutput[begin])) ++begin;
    while (end > begin && isSpace(defaultsOutput[end - 1])) --end;
    // The view points into defaultsOutput without copying, so it must not outlive this call.
    const std::string_view trimmed(defaultsOutput.data() + begin, end - begin);
    return trimmed == "1" || trimmed == "YES";
}

// Acts on the count it is given rather than on a change of count, so repeated calls must be
// harmless. For example, 1 with the tool printing "1" sends killTimeMachine and sets the flag; 2
// with the tool printing "0" returns early with the flag still set; 0 then sends startTimeMachine
// and clears it.
void TamberlynAppDelegate::updateActiveConnections(std::int64_t connectedCount)
{
    if (!UserSettings::shared()->disableTimeMachine.wrappedValue()) return;
    // A missing channel or reply counts as success; only "ERROR" is a failure.
    auto failed = [&](const std::string& command) {
        if (!tamberlynIPC) return false;
        // An empty optional never equals "ERROR", which is how a missing or unusable reply passes
        // as success.
        return replyStatus(tamberlynIPC->send(command, std::nullopt, true, 0)) == "ERROR";
    };
    if (connectedCount >= 1) {
        if (!services_.runProcess) return;
        auto output = services_.runProcess(services_.defaultsTool,
                                           std::vector<std::string>{"read", "/Library/Preferences/com.apple.TimeMachine",
                                                                    "AutoBackup"},
                                           std::nullopt, std::nullopt, std::nullopt, true, false);
        // Backups that are already off are left alone and the flag is not set here, so backups the
        // user had switched off are not started on disconnect.
        if (!output || !timeMachineBackupsOn(*output)) return;
        if (failed("killTimeMachine")) {
            showTimeMachineAlert("Time Machine Backups Could Not Be Disabled");
            return;
        }
        disabledTimeMachine = true;
    } else {
        // Without an earlier successful stop there is nothing to restart.
        if (!disabledTimeMachine) return;
        if (failed("startTimeMachine")) {
            showTimeMachineAlert("Time Machine Backups Could Not Be Enabled");
            // The flag stays set after a failure, so the next call with no connections tries the
            // restart again.
            return;
        }
        disabledTimeMachine = false;
    }
}

// Explains the missing permission and acts on the chosen button's index, so the order of the
// titles must stay in step with the tests for 0 and 2 below; "Close", index 1, does nothing.
void TamberlynAppDelegate::showTimeMachineAlert(const std::string& title)
{
    if (!services_.showAlert) return;
    const int chosen = showAlert(
        title,
        "Tamberlyn was blocked from enabling or disabling Time Machine backups. Please open the Security & "
        "Privacy section of System Settings and grant Tamberlyn \"Full Disk Access\" permissions to allow the "
        "\"Disable Time Machine backups while connected\" feature to function.",
        {"Open System Settings", "Close", "Help"});
    if (!services_.openURL) return;
    if (chosen == 0) services_.openURL(fullDiskAccessURL);
    if (chosen == 2) services_.openURL(timeMachineHelpURL);
}

void TamberlynAppDelegate::updateActiveConnectionsMenuItem(std::int64_t activeCount)
{
    // Calling an empty std::function throws, hence the test for a row that has not been hooked up.
    if (activeConnectionsMenuItemUpdate) activeConnectionsMenuItemUpdate(activeCount);
}

// The slot is given a copy of delegate_, so that member must be initialised first; this follows
// from delegate_ being declared before previous_.
ScopedAppDelegate::ScopedAppDelegate(std::shared_ptr<TamberlynAppDelegate> delegate)
    : delegate_(std::move(delegate)), previous_(sharedDelegate().exchange(delegate_))
{
}

ScopedAppDelegate::~ScopedAppDelegate()
{
    // Restores whatever was installed before, including none. Nested scopes must end in reverse
    // order, or an outer delegate would be put back out of turn.
    sharedDelegate().store(std::move(previous_));
}

} // namespace tamberlyn
