/*
 * Holds the application's one installed delegate, connects the menu, details and preferences code
 * to it, and pauses Time Machine while connections are up. Installing a delegate first hands out
 * callbacks that reach it through weak pointers, then swaps it in together with its context. The
 * callbacks look up the delegate's members on each call, so windows and menus created later are
 * found without handing anything down again. Connection counts arrive through the context's hook
 * and drive the Time Machine switch, whose state is kept in disabledTimeMachine.
 */
#include "Tamberlyn/App/TamberlynAppDelegate.hpp"
#include "Tamberlyn/App/LaunchParts.hpp"
#include "Tamberlyn/PreferencesWindow/PreferencesApplication.hpp"

#include "CorvantisCore/Core/Platform.hpp"
#include "CorvantisCore/Sockets/TamberlynIPCConnection.hpp"
#include "Tamberlyn/Connections/VPNConnectionManager.hpp"
#include "Tamberlyn/Shell/CrashReportCheck.hpp"
#include "Tamberlyn/Shell/UserSettings.hpp"
#include "Tamberlyn/StatusMenu/MenuObject.hpp"
#include "Tamberlyn/StatusMenu/TamberlynMenu.hpp"
#include "Tamberlyn/StatusMenu/TamberlynMenuItem.hpp"
#include "Tamberlyn/StatusMenu/TamberlynStatusItem.hpp"
#include "Tamberlyn/Windows/DetailsWindowController.hpp"
#include "Tamberlyn/Windows/WelcomeWindowController.hpp"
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
    // Returns a copy made under the lock, so the caller's delegate stays alive even if another one
    // is installed right after.
    std::shared_ptr<TamberlynAppDelegate> load() const
    {
        std::lock_guard lock(mutex_);
        return delegate_;
    }
    // The delegate's context becomes the libraries' current one with it.
    std::shared_ptr<TamberlynAppDelegate> exchange(std::shared_ptr<TamberlynAppDelegate> delegate)
    {
        // Without a delegate the context is null too, so removing the delegate also clears the
        // current context.
        std::shared_ptr<ApplicationContext> context = delegate ? delegate->context() : nullptr;
        {
            std::lock_guard lock(mutex_);
            // After the swap the parameter holds the old delegate, which is what gets returned.
            // Swapping the context under the same lock keeps two concurrent exchanges from pairing
            // one's delegate with the other's context.
            std::swap(delegate_, delegate);
            context = ApplicationContext::exchangeCurrent(std::move(context));
        }
        // The old context is released here, outside the lock.
        return delegate;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<TamberlynAppDelegate> delegate_;
};

// A function's static is created on first use, and the language makes that safe between threads,
// so it does not depend on the start-up order of other globals.
SharedDelegate& sharedDelegate()
{
    static SharedDelegate delegate;
    return delegate;
}

} // namespace

// Wraps the services in a new context of its own; the other constructor shares a context that
// already exists. Both create the crash capture.
TamberlynAppDelegate::TamberlynAppDelegate(Services services)
    : crashCapture(CrashReportCheck::makeCapture()), context_(std::make_shared<ApplicationContext>(std::move(services)))
{
}

TamberlynAppDelegate::TamberlynAppDelegate(std::shared_ptr<ApplicationContext> context)
    : crashCapture(CrashReportCheck::makeCapture()), context_(std::move(context))
{
}

TamberlynAppDelegate::~TamberlynAppDelegate() = default;

// Hands the libraries below what they take from the delegate: its context's hooks, the tree's
// and the windows' views of it. None keeps the delegate alive.
void TamberlynAppDelegate::handDown(const std::shared_ptr<TamberlynAppDelegate>& delegate)
{
    std::weak_ptr<TamberlynAppDelegate> weak = delegate;
    // Only the context's hook needs a delegate. With null the rest is still set, over an empty
    // weak pointer, so the previous delegate's callbacks are replaced by ones that answer null or
    // do nothing.
    if (delegate)
        delegate->context()->updateActiveConnections = [weak](std::int64_t connectedCount) {
            if (auto app = weak.lock()) app->updateActiveConnections(connectedCount);
        };
    TreeApplication tree;
    tree.manager = [weak] {
        auto app = weak.lock();
        return app ? app->vpnConnectionManager : nullptr;
    };
    tree.connectAction = [weak](TamberlynMenuItem& row) {
        if (auto app = weak.lock(); app && app->connectAction) app->connectAction(row);
    };
    tree.folderIcon = [weak] {
        auto app = weak.lock();
        return app ? app->folderMenuIcon : nullptr;
    };
    tree.connectionSeparator = [weak] {
        auto app = weak.lock();
        return app ? app->connectionSeparatorMenuitem : nullptr;
    };
    MenuObject::setApplication(std::move(tree));
    DetailsApplication details;
    details.manager = [weak] {
        auto app = weak.lock();
        return app ? app->vpnConnectionManager : nullptr;
    };
    details.detailsWindow = [weak] {
        auto app = weak.lock();
        return app ? app->detailsWindow : nullptr;
    };
    details.detailsWindowMenu = [weak] {
        auto app = weak.lock();
        return app ? app->detailsWindowMenu : nullptr;
    };
    // Needs no delegate, as the node is found from the menu item itself. An item without a node
    // gives an empty result.
    details.nodeOfItem = [](const platform::MenuItem& item) -> std::optional<DetailsApplication::Node> {
        auto node = MenuObject::nodeOfDetailsItem(item);
        if (!node) return std::nullopt;
        return DetailsApplication::Node{node->name(), node->detailsMenuItem};
    };
    // Searches the manager's current menu structure on each call, so a rebuilt tree is seen.
    // Without a delegate or a manager the answer is null.
    details.itemOfConnection = [weak](const std::string& uid) -> std::shared_ptr<platform::MenuItem> {
        auto app = weak.lock();
        auto manager = app ? app->vpnConnectionManager : nullptr;
        return manager ? MenuObject::detailsItemOfConnection(manager->menuStructure, uid) : nullptr;
    };
    setDetailsApplication(std::move(details));
    PreferencesApplication preferences;
    preferences.manager = [weak] {
        auto app = weak.lock();
        return app ? app->vpnConnectionManager : nullptr;
    };
    preferences.setMenuIcons = [weak](std::shared_ptr<TamberlynMenuIconBundle> icons) {
        if (auto app = weak.lock(); app && app->statusItem) {
            app->statusItem->iconBundle = std::move(icons);
            app->statusItem->updateIcon();
        }
    };
    preferences.folderIcon = [weak] {
        auto app = weak.lock();
        return app ? app->folderMenuIconLarge : nullptr;
    };
    preferences.menuIcon = [weak](const VPNGUIConnection& connection) {
        auto app = weak.lock();
        return app ? app->menuIcon(connection) : nullptr;
    };
    preferences.showDetails = [weak] {
        if (auto app = weak.lock()) app->showDetails();
    };
    preferences.refreshDetailsWindow = [weak] {
        if (auto app = weak.lock()) app->refreshDetailsWindow();
    };
    preferences.importConnectionFile = [weak](const std::string& path) {
        auto app = weak.lock();
        return app && app->importConnectionFile(path, false);
    };
    preferences.importTunnelblickConnections = [weak] {
        auto app = weak.lock();
        if (app && app->launchParts && app->launchParts->importTunnelblickConnections)
            app->launchParts->importTunnelblickConnections(false);
    };
    // Switching on while already on replaces the timer, so the 60 seconds start again; switching
    // off only cancels it.
    preferences.setIdleDisconnect = [weak](bool on) {
        auto app = weak.lock();
        if (!app) return;
        // One timer at most: a second one would check (and disconnect) twice a minute.
        if (app->idleTimer) {
            app->idleTimer->cancel();
            app->idleTimer.reset();
        }
        if (!on) return;
        // The delegate owns the timer, so the timer's callback must hold the delegate weakly or
        // the two would keep each other alive.
        app->idleTimer = platform::Application::scheduledTimer(std::chrono::seconds(60), [weak] {
            if (auto held = weak.lock()) held->idleTimerUpdate();
        });
    };
    setPreferencesApplication(std::move(preferences));
}

// Returns the delegate that was installed before, and the caller decides when to release it. The
// callbacks are handed down first, so the context already has its hook when it becomes the current
// one.
std::shared_ptr<TamberlynAppDelegate> TamberlynAppDelegate::install(std::shared_ptr<TamberlynAppDelegate> delegate)
{
    handDown(delegate);
    return sharedDelegate().exchange(std::move(delegate));
}

std::shared_ptr<TamberlynAppDelegate> TamberlynAppDelegate::shared()
{
    return sharedDelegate().load();
}

void TamberlynAppDelegate::setShared(std::shared_ptr<TamberlynAppDelegate> delegate)
{
    std::shared_ptr<TamberlynAppDelegate> old = install(std::move(delegate));
    // `old` is released here, outside the lock: a delegate's end may reach shared().
}

// --- Time Machine --------------------------------------------------------------------------------

namespace {

// The reply's "status" when every value of the reply is text.
std::optional<std::string> replyStatus(const std::optional<corvantis::IPCDictionary>& reply)
{
    if (!reply) return std::nullopt;
    for (const auto& [key, value] : *reply)
        if (!value.asString()) return std::nullopt;
    auto status = reply->find("status");
    if (status == reply->end()) return std::nullopt;
    return *status->second.asString();
}

// A fixed ASCII set, independent of the locale. Unlike std::isspace it is also defined for
// negative char values, which bytes of non-ASCII text can have.
bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

} // namespace

// Trims both ends and then compares exactly: "1\n" and " YES " mean on, while "0", "true" and
// empty output mean off. Text of spaces alone trims to nothing, as both loops stop where begin
// meets end.
bool TamberlynAppDelegate::timeMachineBackupsOn(const std::string& defaultsOutput)
{
    std::size_t begin = 0, end = defaultsOutput.size();
    while (begin < end && isSpace(defaultsOutput[begin])) ++begin;
    while (end > begin && isSpace(defaultsOutput[end - 1])) --end;
    const std::string_view trimmed(defaultsOutput.data() + begin, end - begin);
    return trimmed == "1" || trimmed == "YES";
}

// Called with the number of connected connections; one or more tries to stop backups, none starts
// them again. The disabledTimeMachine flag records that they were stopped here.
void TamberlynAppDelegate::updateActiveConnections(std::int64_t connectedCount)
{
    if (!UserSettings::shared()->disableTimeMachine.wrappedValue()) return;
    // A missing channel or reply counts as success; only "ERROR" is a failure.
    auto failed = [&](const std::string& command) {
        if (!context_->tamberlynIPC) return false;
        return replyStatus(context_->tamberlynIPC->send(command, std::nullopt, true, 0)) == "ERROR";
    };
    if (connectedCount >= 1) {
        if (!services().runProcess) return;
        auto output = services().runProcess(services().defaultsTool,
                                           std::vector<std::string>{"read", "/Library/Preferences/com.apple.TimeMachine",
                                                                    "AutoBackup"},
                                           std::nullopt, std::nullopt, std::nullopt, true, false);
        // Backups that are already off, or whose state cannot be read, leave the flag as it was.
        // So backups the user had turned off are not started at the last disconnect, and a second
        // connection does not forget that the first one stopped them.
        if (!output || !timeMachineBackupsOn(*output)) return;
        if (failed("killTimeMachine")) {
            showTimeMachineAlert("Time Machine Backups Could Not Be Disabled");
            return;
        }
        disabledTimeMachine = true;
    } else {
        // Starts only what was stopped here. If starting fails the flag stays set, so the next
        // call with no connections tries again.
        if (!disabledTimeMachine) return;
        if (failed("startTimeMachine")) {
            showTimeMachineAlert("Time Machine Backups Could Not Be Enabled");
            return;
        }
        disabledTimeMachine = false;
    }
}

void TamberlynAppDelegate::showTimeMachineAlert(const std::string& title)
{
    if (!services().showAlert) return;
    // The result is compared with the buttons' positions: 0 opens the settings, 1 closes and 2
    // opens the help page. Reordering the list means changing the checks below.
    const int chosen = showAlert(
        title,
        "Tamberlyn was blocked from enabling or disabling Time Machine backups. Please open the Security & "
        "Privacy section of System Settings and grant Tamberlyn \"Full Disk Access\" permissions to allow the "
        "\"Disable Time Machine backups while connected\" feature to function.",
        {"Open System Settings", "Close", "Help"});
    // Without a way to open addresses the alert has still been shown, and the buttons merely close
    // it.
    if (!services().openURL) return;
    if (chosen == 0) services().openURL(fullDiskAccessURL);
    if (chosen == 2) services().openURL(timeMachineHelpURL);
}

// Passes the count on to the context's hook, and does nothing while none is set.
void TamberlynAppDelegate::updateActiveConnectionsMenuItem(std::int64_t activeCount)
{
    if (context_->activeConnectionsMenuItemUpdate) context_->activeConnectionsMenuItemUpdate(activeCount);
}

// Installs the delegate for the life of this object and keeps the one it replaced. The install
// reads delegate_, so that member has to be initialised before previous_.
ScopedAppDelegate::ScopedAppDelegate(std::shared_ptr<TamberlynAppDelegate> delegate)
    : delegate_(std::move(delegate)), previous_(TamberlynAppDelegate::install(delegate_))
{
}

// Installing the previous delegate again also hands its callbacks down again, which a bare swap
// would leave pointing at the scoped one. If there was none before, the application is left
// without a delegate. Nested scopes must therefore end in reverse order.
ScopedAppDelegate::~ScopedAppDelegate()
{
    TamberlynAppDelegate::install(std::move(previous_));
}

} // namespace tamberlyn
