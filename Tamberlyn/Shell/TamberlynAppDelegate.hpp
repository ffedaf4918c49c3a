// The application object's delegate: one per process, the hub of the shell, reached from any
// thread through TamberlynAppDelegate::shared(). The connection code reaches the shell only
// through it.
//
// What the delegate uses of the outside world comes in a Services value at construction, so
// that tests put fakes in place:
//
//   tamberlyn::Services services = tamberlyn::Services::standard();
//   services.helperChannel = [&](const std::string&, auto delegate, bool) { return fakeHelper; };
//   services.now = [&] { return fakeNow; };
//   tamberlyn::ScopedAppDelegate installed(std::make_shared<tamberlyn::TamberlynAppDelegate>(services));
//   ... TamberlynAppDelegate::shared() is that delegate until `installed` goes ...
//
// Fields are added by the parts of the shell that fill them. They are written on the main
// thread (the launch sets them before any connection starts) unless a field says otherwise.
#pragma once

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
class DispatchTimer;
class Image;
class Menu;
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
// The launch's pieces and the status item as the delegate drives it (Tamberlyn/App).
struct LaunchParts;
class StatusItemState;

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

class TamberlynAppDelegate {
public:
    explicit TamberlynAppDelegate(Services services = Services::standard());
    ~TamberlynAppDelegate();
    TamberlynAppDelegate(const TamberlynAppDelegate&) = delete;
    TamberlynAppDelegate& operator=(const TamberlynAppDelegate&) = delete;

    // The process's delegate, or nullptr before one is installed. Safe from any thread.
    static std::shared_ptr<TamberlynAppDelegate> shared();
    // Installs the process's delegate (nullptr removes it).
    static void setShared(std::shared_ptr<TamberlynAppDelegate> delegate);
    // The installed delegate's clock, or the system clock when none is installed.
    static platform::Date currentDate();

    const Services& services() const { return services_; }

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
    // removed afterwards. True once imported or kept for after the launch. Main thread.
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

    // The launch's own row update, which it sets as activeConnectionsMenuItemUpdate.
    void refreshActiveConnectionsMenuItem(std::int64_t activeCount);
    void updateDetailsMenu(std::int64_t count);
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

    std::shared_ptr<VPNConnectionManager> vpnConnectionManager;
    std::shared_ptr<corvantis::TamberlynIPCConnection> tamberlynIPC;
    // Run on the channel's thread when the helper's channel drops; set before connectToHelper.
    std::function<void()> helperConnectionLost;
    bool appHasLaunched = false;
    std::vector<std::string> linkEventsToProcess;
    bool disabledTimeMachine = false;
    std::shared_ptr<platform::DispatchTimer> idleTimer;
    std::optional<std::string> importOnLaunch;
    bool demoMode = false;
    // Set by the status menu and the launch; each is called on the main thread when set.
    // The "%d Active Connections" row's update (the launch points it at the row).
    std::function<void(std::int64_t activeCount)> activeConnectionsMenuItemUpdate;
    std::function<void(bool enabled)> setQuitMenuItemEnabled;
    // The application object's answer to a quit that was answered "later".
    std::function<void(bool terminate)> replyToApplicationShouldTerminate;
    // The update controller's user-visible check; empty while there is no update controller.
    std::function<void()> checkForUpdates;
    // The update controller's updater forgetting a feed address it keeps in the user defaults;
    // empty while there is no update controller.
    std::function<void()> clearFeedURLFromUserDefaults;

    // The status menu, made when it is built; the details window's connection pop-up; the icon
    // of folder rows; the separator after the connection rows (appended once the tree is built);
    // the status item (absent until the menu is built).
    std::shared_ptr<TamberlynStatusItem> statusItem;
    // The action of every connection row, with the row: toggles the connection of the row's
    // node. Set when the status menu is built.
    std::function<void(TamberlynMenuItem& row)> connectAction;

    // Set by the launch (the status menu's rows and icons, the watcher).
    std::shared_ptr<LaunchParts> launchParts;
    std::shared_ptr<ApplicationMoved> appMoved;
    std::shared_ptr<StatusItemState> statusItemState;
    std::shared_ptr<TamberlynMenu> statusItemMenu;
    std::shared_ptr<TamberlynMenuItemSeparator> connectionSeparatorMenuitem;
    std::shared_ptr<TamberlynMenuItem> quitMenuItem;
    std::shared_ptr<platform::Menu> detailsWindowMenu;
    // The one details window, made early in the launch (Tamberlyn/Windows).
    std::shared_ptr<DetailsWindowController> detailsWindow;
    std::map<std::string, std::shared_ptr<platform::Image>> inMenuIcons;
    std::shared_ptr<platform::Image> folderMenuIcon;
    std::shared_ptr<platform::Image> folderMenuIconLarge;
    std::shared_ptr<TamberlynMenuItem> activeConnectionsMenuItem;
    std::shared_ptr<TamberlynMenuItem> detailsMenuItem;

private:
    int showAlert(const std::string& title, const std::string& message, const std::vector<std::string>& buttons);
    void showTimeMachineAlert(const std::string& title);

    Services services_;
    // Receives what the helper's channel reports for this delegate without owning it.
    std::shared_ptr<corvantis::TamberlynIPCDelegate> helperChannelReceiver_;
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
