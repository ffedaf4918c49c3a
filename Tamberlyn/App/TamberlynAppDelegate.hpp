// The application object's delegate: one per process, the top of the application, reached
// from any thread through TamberlynAppDelegate::shared(). The libraries below it never reach
// it: what they take from the running application is in its ApplicationContext, current while
// the delegate is installed, and in what the launch hands the menu and the windows.
//
// What the delegate uses of the outside world comes in a Services value at construction, so
// that tests put fakes in place:
//
//   tamberlyn::Services services = tamberlyn::Services::standard();
//   services.helperChannel = [&](const std::string&, auto delegate, bool) { return fakeHelper; };
//   services.now = [&] { return fakeNow; };
//   tamberlyn::ScopedAppDelegate installed(std::make_shared<tamberlyn::TamberlynAppDelegate>(services));
//   ... TamberlynAppDelegate::shared() is that delegate, and ApplicationContext::current() its
//   context, until `installed` goes ...
//
// Fields are written on the main thread (the launch sets them before any connection starts)
// unless a field says otherwise.
#pragma once

#include "Tamberlyn/Shell/ApplicationContext.hpp"
#include "platform/foundation/PropertyList.hpp"

#include <chrono>
#include <cstdint>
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

namespace platform {
class CrashReporter;
class DispatchTimer;
class Image;
class Menu;
class Updater;
class UpdaterDelegate;
} // namespace platform

namespace tamberlyn {

class VPNConnectionManager;
class VPNGUIConnection;
class TamberlynMenu;
class TamberlynMenuItem;
class TamberlynMenuItemSeparator;
class TamberlynStatusItem;
class ApplicationMoved;
class DetailsWindowController;
class WelcomeWindowController;
class PreferencesWindowController;
// The launch's pieces and the status item as the delegate drives it (Tamberlyn/App).
struct LaunchParts;
class StatusItemState;

class TamberlynAppDelegate {
public:
    explicit TamberlynAppDelegate(Services services = Services::standard());
    // On a context made beforehand, whose services become the delegate's.
    explicit TamberlynAppDelegate(std::shared_ptr<ApplicationContext> context);
    ~TamberlynAppDelegate();
    TamberlynAppDelegate(const TamberlynAppDelegate&) = delete;
    TamberlynAppDelegate& operator=(const TamberlynAppDelegate&) = delete;

    // The process's delegate, or nullptr before one is installed. Safe from any thread.
    static std::shared_ptr<TamberlynAppDelegate> shared();
    // Installs the process's delegate (nullptr removes it).
    static void setShared(std::shared_ptr<TamberlynAppDelegate> delegate);
    // The installed context's clock, or the system clock when none is installed.
    static platform::Date currentDate() { return ApplicationContext::currentDate(); }

    const Services& services() const { return context_->services(); }
    // What the libraries below take from the application; current while this is installed.
    const std::shared_ptr<ApplicationContext>& context() const { return context_; }

    // The helper steps of the launch, on the main thread. Each answers false once it has asked
    // the application to terminate, and the launch must then go no further.
    //
    // Checks the installed helper and installs, upgrades or has it enabled.
    bool checkHelperInstallation();
    // Up to 12 attempts to reach the helper; the established channel becomes tamberlynIPC.
    bool connectToHelper();
    // Reinstalls the helper's tools when they are not intact or not of the shipped version.
    bool updateHelperTools();
    bool installHelperTools();

    // Asks the application object to terminate: through its delegate while it runs, else
    // the exit hook with status 0.
    void terminate();
    // The Time Machine control for a new count of active connections; on the main thread.
    void updateActiveConnections(std::int64_t connectedCount);
    // The "%d Active Connections" row.
    void updateActiveConnectionsMenuItem(std::int64_t activeCount);
    // Whether the defaults tool's output says backups are on.
    static bool timeMachineBackupsOn(const std::string& defaultsOutput);

    static constexpr const char* timeMachineHelpURL =
        "https://www.corvantis.com/support/kb/article/time-machine-backups-could-not-be-disabled/";
    static constexpr const char* fullDiskAccessURL =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";

    // The running application. These reach the connection library, the menu and the windows,
    // which build on the shell, and are defined with them in Tamberlyn/App; the application
    // object reaches them through TamberlynApplicationDelegate there.
    void applicationWillFinishLaunching();
    void applicationDidFinishLaunching();
    int applicationShouldTerminate(); // a platform::ApplicationDelegate::TerminateReply
    void applicationWillTerminate() {}
    void sendApplicationShouldTerminateNow();
    void disableQuitMenu();
    // A file opened with the application: imported once the launch has finished (kept until
    // then, the call answering true); false when it could not be imported.
    bool openFile(const std::string& path);
    // Imports a connection file: a "tmbc" bundle folder's config.conf, the bundle folder of a
    // "tmbz" archive, the first ".ovpn" of a "cxvpn" archive, else the file itself as an
    // OpenVPN configuration. Archives are unpacked into a "TamberlynConnImport.*" folder that is
    // removed afterwards. True once imported or kept for after the launch. Any thread: its alerts
    // run on the main thread (the Connections pane imports from a worker, alerts off).
    bool importConnectionFile(const std::string& path, bool showAlerts);
    void getUrl(const std::string& url);
    static bool delegateHandlesKey(const std::string& key) { return key == "connectionList"; }
    void clientDisconnected();

    void setupStatusMenu();
    std::shared_ptr<void> loadMenuIcons(); // the loaded TamberlynMenuIconBundle
    void loadCustomMenuItems();
    void connect(const TamberlynMenuItem& sender);
    void updateMenuIcon(std::int64_t connectedCount, std::int64_t connectingCount);
    void showDetails();
    void showPreferences();
    // The launch's welcome step: the welcome window when the settings ask for it, else the
    // notifications set up at once.
    void showWelcomeOrSetUpNotifications();

    // The launch's own row update, which it sets as activeConnectionsMenuItemUpdate.
    void refreshActiveConnectionsMenuItem(std::int64_t activeCount);
    void updateDetailsMenu(std::int64_t count);
    // Closes the details window when no connection is left, else refreshes it.
    void refreshDetailsWindow();
    std::shared_ptr<platform::Image> menuIcon(const VPNGUIConnection& connection) const;
    // False once a moved copy runs and this application was asked to terminate.
    bool checkApplicationLocation();
    void clientDisconnectedAlert();
    void idleTimerUpdate();
    void menuBarQuit();

    // The answers to the software-update framework.
    // Keys of the bundle information that hold the release and the beta feed.
    static constexpr const char* releaseFeedKey = "SUFeedURL";
    static constexpr const char* betaFeedKey = "SUBetaFeedURL";
    // The feed to read: the beta feed when "EnableBetaUpdates" is on, else the release feed;
    // nothing (the framework's own choice) unless the bundle names both.
    std::optional<std::string> feedURLString();
    static bool supportsGentleScheduledUpdateReminders() { return true; }
    // An update is about to be shown: a banner after a scheduled check, the application to the
    // front after one the user asked for.
    void standardUserDriverWillHandleShowingUpdate(const std::string& displayVersion, bool userInitiated);
    // The user turned to the update: its banner goes.
    void standardUserDriverDidReceiveUserAttentionForUpdate();
    // Makes the update controller, which these answers serve, hands its check to the
    // preferences and the update banner, and starts its scheduled checks. Once.
    void startUpdater();

    // This process's crash capture: "CrashReports" in the user's support folder, its reports
    // stamped with the bundle version. Enabled by the launch's first step.
    const std::shared_ptr<platform::CrashReporter> crashCapture;
    std::shared_ptr<VPNConnectionManager> vpnConnectionManager;
    bool appHasLaunched = false;
    std::vector<std::string> linkEventsToProcess;
    bool disabledTimeMachine = false;
    std::optional<std::string> importOnLaunch;
    // The update controller's updater forgetting a feed address it keeps in the user defaults;
    // empty while there is no update controller.
    std::function<void()> clearFeedURLFromUserDefaults;
    // Made by startUpdater.
    std::shared_ptr<platform::Updater> updateController;

    // The status menu, made when it is built; the details window's connection pop-up; the
    // separator after the connection rows (appended once the tree is built); the status item
    // (absent until the menu is built).
    std::shared_ptr<TamberlynStatusItem> statusItem;

    // Set by the launch (the status menu's rows and icons, the watcher).
    std::shared_ptr<LaunchParts> launchParts;
    std::shared_ptr<StatusItemState> statusItemState;
    std::shared_ptr<TamberlynMenu> statusItemMenu;
    std::shared_ptr<TamberlynMenuItemSeparator> connectionSeparatorMenuitem;
    std::shared_ptr<TamberlynMenuItem> quitMenuItem;
    std::shared_ptr<platform::Menu> detailsWindowMenu;
    // The one details window, made early in the launch (Tamberlyn/Windows).
    std::shared_ptr<DetailsWindowController> detailsWindow;
    // Made when the launch shows the welcome window.
    std::shared_ptr<WelcomeWindowController> welcomeWindow;
    // The settings window, made at its first opening and kept for the run.
    std::shared_ptr<PreferencesWindowController> preferencesWindow;
    std::map<std::string, std::shared_ptr<platform::Image>> inMenuIcons;
    std::shared_ptr<TamberlynMenuItem> activeConnectionsMenuItem;
    std::shared_ptr<TamberlynMenuItem> detailsMenuItem;

private:
    friend class ScopedAppDelegate;

    int showAlert(const std::string& title, const std::string& message, const std::vector<std::string>& buttons);
    void showTimeMachineAlert(const std::string& title);
    // Installs a delegate (nullptr removes it) and hands the libraries below what they take from
    // it; the one it replaces.
    static std::shared_ptr<TamberlynAppDelegate> install(std::shared_ptr<TamberlynAppDelegate> delegate);
    static void handDown(const std::shared_ptr<TamberlynAppDelegate>& delegate);

    // Run on the channel's thread when the helper's channel drops; set before connectToHelper.
    std::function<void()> helperConnectionLost;
    std::shared_ptr<platform::DispatchTimer> idleTimer;
    // The action of every connection row, with the row: toggles the connection of the row's
    // node. Set when the status menu is built.
    std::function<void(TamberlynMenuItem& row)> connectAction;
    std::shared_ptr<ApplicationMoved> appMoved;
    // The icon of folder rows.
    std::shared_ptr<platform::Image> folderMenuIcon;
    std::shared_ptr<platform::Image> folderMenuIconLarge;

    const std::shared_ptr<ApplicationContext> context_;
    // Receives what the helper's channel reports for this delegate without owning it.
    std::shared_ptr<corvantis::TamberlynIPCDelegate> helperChannelReceiver_;
    // The update controller's delegate: these answers, without owning the delegate.
    std::shared_ptr<platform::UpdaterDelegate> updaterAnswers_;
};

// Puts a delegate in place for its lifetime and restores the one before it at scope end.
class ScopedAppDelegate {
public:
    explicit ScopedAppDelegate(std::shared_ptr<TamberlynAppDelegate> delegate);
    ~ScopedAppDelegate();
    ScopedAppDelegate(const ScopedAppDelegate&) = delete;
    ScopedAppDelegate& operator=(const ScopedAppDelegate&) = delete;

    const std::shared_ptr<TamberlynAppDelegate>& delegate() const { return delegate_; }

private:
    std::shared_ptr<TamberlynAppDelegate> delegate_;
    std::shared_ptr<TamberlynAppDelegate> previous_;
};

} // namespace tamberlyn
