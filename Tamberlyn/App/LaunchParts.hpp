// The pieces the launch puts together that come from elsewhere, so that the program and the
// tests choose them: the connection factory and the manager's outside world, the connection
// tree and the status item of the menu, and the steps of windows not built here.
//
//   auto parts = std::make_shared<tamberlyn::LaunchParts>(tamberlyn::LaunchParts::standard());
//   delegate->launchParts = parts;
//   platform::Application::shared().run(std::make_shared<tamberlyn::TamberlynApplicationDelegate>(delegate));
#pragma once

#include "Tamberlyn/Connections/VPNConnectionManager.hpp"
#include "Tamberlyn/App/TamberlynAppDelegate.hpp"
#include "platform/ui/Application.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {
class Menu;
}

namespace tamberlyn {

class TamberlynMenu;
class TamberlynMenuIconBundle;
class TamberlynMenuItem;

// The status item as the delegate drives it: 0 connected, 1 connecting, 2 disconnected.
class StatusItemState {
public:
    static constexpr std::uint8_t connected = 0, connecting = 1, disconnected = 2;
    virtual ~StatusItemState() = default;
    std::uint8_t previousConnectionsState = disconnected;
    std::uint8_t connectionsState = disconnected;
    // After the two states were set: the icon follows.
    virtual void connectionsStateChanged() {}
};

struct LaunchParts {
    // The manager's outside world; the launch adds the views that the delegate keeps.
    VPNConnectionManager::Makers managerMakers;

    // The connection tree's root: a folder named "Tamberlyn" that becomes the tree's shared
    // root, with the status menu and the details menu as its menus, rebuilt from the stored
    // order with its rows (createObjectsFromPref) and the order saved again (savePreferences).
    std::function<std::shared_ptr<ConnectionTreeNode>(const std::shared_ptr<TamberlynMenu>& menu,
                                                      const std::shared_ptr<platform::Menu>& detailsMenu,
                                                      const VPNConnectionManager::Order& order)>
        connectionTree;
    // The uid of the connection a tree row stands for; nothing for other rows.
    std::function<std::optional<std::string>(const TamberlynMenuItem& row)> rowConnectionUid;
    // The status-bar item that opens the menu and draws the icon set.
    std::function<std::shared_ptr<StatusItemState>(const std::shared_ptr<TamberlynMenu>& menu,
                                                   const std::shared_ptr<TamberlynMenuIconBundle>& icons)>
        statusItem;
    // What the manager answers when the application asks to terminate.
    std::function<platform::ApplicationDelegate::TerminateReply()> managerShouldTerminate;
    // Runs a custom item's "action.scpt".
    std::function<void(const std::filesystem::path& script, const std::filesystem::path& workingDirectory)> runScript;

    // Steps of the launch whose windows and checks live elsewhere; each may be empty.
    std::function<void()> enableCrashCapture;
    std::function<void()> createDetailsWindow;
    std::function<void()> importBundledConnections;
    std::function<void()> checkForCrashReport;
    std::function<void()> showWelcome;
    // The update controller made and its scheduled checks started, once the launch is done.
    std::function<void()> startUpdater;
    // The other VPN client's importer the welcome window offers when it closes: with countOnly
    // true it counts that client's connections, with false it asks and imports; the number
    // found. Empty finds none.
    std::function<std::int64_t(bool countOnly)> importTunnelblickConnections;
    std::function<void()> showDetailsWindow;
    std::function<void()> showPreferencesWindow;
    std::function<void(const std::string& link)> processLink;
    // Imports a file opened with the application (the launch's last step, later openings);
    // its answer goes back to the system.
    std::function<bool(const std::string& path)> importConnectionFile;
    // The move-to-Applications prompt; true when a moved copy runs and this launch must end.
    std::function<bool(const std::filesystem::path& bundle)> moveToApplications;
    // Seconds since the last user input.
    std::function<std::uint64_t()> systemIdleTime;

    // The OpenVPN connections, a flat tree of plain rows and a status item that keeps its
    // state; the system's idle time; the crash reports offered in their window; the welcome
    // window; links, files and windows left to their own code.
    static LaunchParts standard();
};

// The application object's delegate: hands every call to the Tamberlyn delegate.
class TamberlynApplicationDelegate final : public platform::ApplicationDelegate {
public:
    explicit TamberlynApplicationDelegate(std::shared_ptr<TamberlynAppDelegate> delegate)
        : delegate_(std::move(delegate))
    {
    }
    void applicationWillFinishLaunching() override { delegate_->applicationWillFinishLaunching(); }
    void applicationDidFinishLaunching() override { delegate_->applicationDidFinishLaunching(); }
    TerminateReply applicationShouldTerminate() override
    {
        return static_cast<TerminateReply>(delegate_->applicationShouldTerminate());
    }
    void applicationWillTerminate() override { delegate_->applicationWillTerminate(); }
    void getUrl(const std::string& url) override { delegate_->getUrl(url); }
    bool openFile(const std::string& path) override { return delegate_->openFile(path); }
    void exitProcess(int status) override { delegate_->services().exit(status); }

private:
    std::shared_ptr<TamberlynAppDelegate> delegate_;
};

} // namespace tamberlyn
