// The launch sequence, the termination answer, links and files handed in during the launch,
// and the status menu's assembly.

#include "CorvantisCore/Core/DispatchHelpers.hpp"
#include "CorvantisCore/Core/FileHelpers.hpp"
#include "CorvantisCore/Core/Platform.hpp"
#include "Tamberlyn/App/ApplicationMoved.hpp"
#include "Tamberlyn/App/LaunchParts.hpp"
#include "Tamberlyn/App/LinkHandler.hpp"
#include "Tamberlyn/App/MoveToApplications.hpp"
#include "Tamberlyn/Connections/Keychain.hpp"
#include "Tamberlyn/Importers/ImportFromApplication.hpp"
#include "Tamberlyn/Importers/Preconfigure.hpp"
#include "Tamberlyn/OpenVPN/OpenVPNGUIConnectionCreation.hpp"
#include "Tamberlyn/PreferencesWindow/PreferencesWindowController.hpp"
#include "Tamberlyn/Shell/AppleScriptSupport.hpp"
#include "Tamberlyn/Shell/Application.hpp"
#include "Tamberlyn/Shell/CrashReportCheck.hpp"
#include "Tamberlyn/Shell/Notifications.hpp"
#include "Tamberlyn/Shell/UserSettings.hpp"
#include "Tamberlyn/StatusMenu/MenuObject.hpp"
#include "Tamberlyn/StatusMenu/TamberlynMenu.hpp"
#include "Tamberlyn/StatusMenu/TamberlynMenuIconBundle.hpp"
#include "Tamberlyn/StatusMenu/TamberlynMenuItem.hpp"
#include "Tamberlyn/StatusMenu/TamberlynStatusItem.hpp"
#include "Tamberlyn/WebAuth/SecurityKey/U2FWindowController.hpp"
#include "Tamberlyn/Windows/ConnectionPromptWindows.hpp"
#include "Tamberlyn/Windows/CrashReportWindowController.hpp"
#include "Tamberlyn/Windows/DetailsWindowController.hpp"
#include "Tamberlyn/Windows/OpenVPNPromptWindows.hpp"
#include "Tamberlyn/Windows/StatusWindowController.hpp"
#include "Tamberlyn/Windows/WelcomeWindowController.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/DispatchTimer.hpp"
#include "platform/dispatch/RunLoop.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/LocalizedString.hpp"
#include "platform/ui/Image.hpp"
#include "platform/ui/Menu.hpp"

#include <algorithm>
#include <iostream>
#include <system_error>
#include <thread>
#include <utility>

namespace tamberlyn {

namespace fs = std::filesystem;
using platform::localizedString;
using Reply = platform::ApplicationDelegate::TerminateReply;

namespace {

// Strips two components from the resource path to reach the bundle folder itself.
fs::path mainBundlePath()
{
    return platform::Bundle::main().resourcePath().parent_path().parent_path();
}

// The folders from which a move is offered: the one the desktop names, then "Downloads" in the
// home folder. They can be the same folder twice, which is harmless because the caller just looks
// for a match.
std::vector<fs::path> downloadsFolders(const Services& services)
{
    std::vector<fs::path> folders;
    const char* home = std::getenv("HOME");
    // A tool that can't be run gives no output, and the list then rests on the home folder alone.
    if (auto out = services.runProcess("/usr/bin/xdg-user-dir", std::vector<std::string>{"DOWNLOAD"}, std::nullopt,
                                       std::nullopt, 5, false, false)) {
        std::string path = *out;
        while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        // Without a download folder of its own the desktop answers the home folder, which is
        // no Downloads folder: everything under it would be offered the move.
        std::string homeFolder = home ? home : "";
        while (homeFolder.size() > 1 && homeFolder.back() == '/') homeFolder.pop_back();
        // Both sides had their trailing slashes removed, so "/home/u/" and "/home/u" count as the
        // same folder here.
        if (!path.empty() && path != homeFolder) folders.emplace_back(path);
    }
    if (home && *home) folders.push_back(fs::path(home) / "Downloads");
    return folders;
}

// Whether the path lies in the folder: whole components, so that "Downloads2" is not in
// "Downloads".
bool pathStartsWith(const std::string& path, std::string folder)
{
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // An empty folder name would be a prefix of everything, so it is refused first.
    if (folder.empty() || path.compare(0, folder.size(), folder) != 0) return false;
    // After the prefix test the path is at least as long as the folder, and the first clause
    // settles equal lengths, so the index stays in range. The root needs its own clause: in
    // "/opt/x" the character after "/" is "o", not a slash.
    return path.size() == folder.size() || path[folder.size()] == '/' || folder == "/";
}

// The check of the running delegate, whose reports are offered in the crash-report window.
CrashReportCheck crashReportCheck(const TamberlynAppDelegate& app)
{
    CrashReportCheck check;
    check.capture = app.crashCapture;
    // The window controller is held by the call expression alone, so it lives exactly as long as
    // runModal does.
    check.present = [](const std::string& report) {
        std::make_shared<CrashReportWindowController>()->runModal(report);
    };
    return check;
}

} // namespace

// The status-bar item as the delegate drives it: the states go to the item, which draws them.
class StatusItemOfTheBar final : public StatusItemState {
public:
    explicit StatusItemOfTheBar(std::shared_ptr<TamberlynStatusItem> item) : item_(std::move(item)) {}
    void connectionsStateChanged() override
    {
        // The previous state is copied along with the new one before the item is told to redraw,
        // so that it can see both ends of the change.
        item_->previousConnectionsState = previousConnectionsState;
        item_->connectionsState = connectionsState;
        item_->connectionsStateChanged();
    }

private:
    std::shared_ptr<TamberlynStatusItem> item_;
};

// Wires the launch to the real windows, menus and importers. The lambdas look up the shared
// delegate when they run instead of capturing it, so this value can be made before a delegate is
// installed and doesn't keep one alive.
LaunchParts LaunchParts::standard()
{
    LaunchParts parts;
    // Starts from the manager's own makers. The assignments below replace or add to them, so they
    // have to come after this line.
    parts.managerMakers = VPNConnectionManager::Makers::standard();
    // The connection factory takes these prompts, so the security key prompt is put in place
    // before it is built.
    auto prompts = std::make_shared<OpenVPNPromptWindows>();
    prompts->securityKeyPrompts = [] { return makeSecurityKeyPrompt(); };
    parts.managerMakers.connection = openVPNGUIConnectionFactory(prompts);
    parts.managerMakers.node = MenuObject::factory();
    MenuObject::setKeychain({Keychain::deleteLogin, Keychain::deletePassword});
    // A deletion on the main thread waits with the main loop running: the disconnect may need its queue.
    MenuObject::setDisconnectWait([](std::chrono::milliseconds interval) {
        // The predicate is constantly false, so the main loop runs for the whole interval. Other
        // threads simply sleep.
        if (platform::DispatchQueue::isMainThread())
            platform::RunLoop::main().runUntil([] { return false; }, interval);
        else
            std::this_thread::sleep_for(interval);
    });
    parts.connectionTree = [](const std::shared_ptr<TamberlynMenu>& menu, const std::shared_ptr<platform::Menu>& detailsMenu,
                              const VPNConnectionManager::Order& order) -> std::shared_ptr<ConnectionTreeNode> {
        auto root = MenuObject::create("Tamberlyn", "folder", {}, true);
        // Both menus are attached before createObjectsFromPref, so that the nodes it creates have
        // menus to go into.
        root->cocoaSubMenu = menu;
        root->detailsSubMenu = detailsMenu;
        root->createObjectsFromPref(order);
        // Written back at once, so that the stored structure matches the tree just built.
        root->savePreferences();
        return root;
    };
    parts.rowConnectionUid = [](const TamberlynMenuItem& row) -> std::optional<std::string> {
        // The pointer form of any_cast gives null for another type, so rows that carry something
        // else, such as the custom script rows with their string, yield no uid. The node is held
        // weakly and may be gone by the time of the click.
        if (const auto* node = std::any_cast<std::weak_ptr<MenuObject>>(&row.representedObject))
            if (auto held = node->lock(); held && !held->isFolder()) return held->name();
        return std::nullopt;
    };
    parts.statusItem = [](const std::shared_ptr<TamberlynMenu>& menu, const std::shared_ptr<TamberlynMenuIconBundle>& icons)
        -> std::shared_ptr<StatusItemState> {
        auto item = TamberlynStatusItem::create(menu, icons);
        // The delegate keeps the item itself, while the returned wrapper passes state changes on
        // to the same item.
        if (auto app = TamberlynAppDelegate::shared()) app->statusItem = item;
        return std::make_shared<StatusItemOfTheBar>(item);
    };
    parts.managerShouldTerminate = [] {
        auto app = TamberlynAppDelegate::shared();
        // Without a manager there are no connections to take down, so quitting needn't wait.
        if (!app || !app->vpnConnectionManager) return Reply::terminateNow;
        return app->vpnConnectionManager->applicationShouldTerminate() == VPNConnectionManager::TerminateReply::now
                   ? Reply::terminateNow
                   : Reply::terminateLater;
    };
    parts.createDetailsWindow = [] {
        auto app = TamberlynAppDelegate::shared();
        if (!app) return;
        auto details = std::make_shared<DetailsWindowController>();
        // The delegate is the window's owner. The menu action below holds it weakly, so a details
        // row chosen after the window is gone does nothing.
        app->detailsWindow = details;
        std::weak_ptr<DetailsWindowController> weak = details;
        MenuObject::setDetailsItemAction([weak](platform::MenuItem& item) {
            if (auto window = weak.lock()) window->selectedConnectionChanged(item);
        });
    };
    parts.showDetailsWindow = [] { tamberlyn::showDetailsWindow(); };
    parts.importBundledConnections = [] { Preconfigure::importBundledConnections(); };
    parts.importTunnelblickConnections = [](bool countOnly) -> std::int64_t {
        auto app = TamberlynAppDelegate::shared();
        return ImportFromApplication::importTunnelblickConnections(countOnly, app ? app->vpnConnectionManager.get() : nullptr);
    };
    parts.enableCrashCapture = [] {
        if (auto app = TamberlynAppDelegate::shared()) crashReportCheck(*app).enableCrashCapture();
    };
    parts.checkForCrashReport = [] {
        // Reads the channel from the context when called, so the launch runs this after
        // connectToHelper has filled it.
        if (auto app = TamberlynAppDelegate::shared()) crashReportCheck(*app).checkForCrashReport(app->context()->tamberlynIPC);
    };
    parts.startUpdater = [] {
        if (auto app = TamberlynAppDelegate::shared()) app->startUpdater();
    };
    parts.showWelcome = [] {
        auto app = TamberlynAppDelegate::shared();
        if (!app) return;
        std::weak_ptr<TamberlynAppDelegate> weak = app;
        // The import goes through launchParts and not straight to the importer, so a replaced part
        // is honoured here too. The weak reference avoids a cycle, as the delegate owns the window
        // that owns this callback. A missing delegate or part counts as 0 connections.
        app->welcomeWindow = std::make_shared<WelcomeWindowController>([weak](bool countOnly) -> std::int64_t {
            auto held = weak.lock();
            if (!held || !held->launchParts || !held->launchParts->importTunnelblickConnections) return 0;
            return held->launchParts->importTunnelblickConnections(countOnly);
        });
        app->welcomeWindow->showWindow();
    };
    parts.showPreferencesWindow = [] {
        auto app = TamberlynAppDelegate::shared();
        if (!app) return;
        // Made at the first opening and reused afterwards; updateConnectionsList below relies on
        // this member to know whether there is a list to refresh.
        if (!app->preferencesWindow) app->preferencesWindow = std::make_shared<PreferencesWindowController>();
        app->preferencesWindow->showWindow();
        app->preferencesWindow->showConnections(false);
    };
    parts.managerMakers.updateConnectionsList = [] {
        if (auto app = TamberlynAppDelegate::shared(); app && app->preferencesWindow)
            app->preferencesWindow->updateConnectionsList();
    };
    parts.systemIdleTime = [] { return corvantis::Platform::systemIdleTime(); };
    // A script waits for its program without a limit: on a worker, so that a script that does
    // not end leaves the menu alive.
    parts.runScript = [](const fs::path& script, const fs::path& workingDirectory) {
        platform::DispatchQueue::global()->async(
            [script, workingDirectory] { AppleScriptSupport::runAppleScript(script, workingDirectory); });
    };
    parts.processLink = [](const std::string& link) {
        // The log gets the form made by linkForLog, while the handler gets the full link.
        std::cout << "Link received: " << linkForLog(link) << std::endl;
        tamberlyn::processLink(link);
    };
    parts.managerMakers.prompts = std::make_shared<ConnectionPromptWindows>();
    parts.importConnectionFile = [](const std::string& path) {
        auto app = TamberlynAppDelegate::shared();
        return app && app->importConnectionFile(path, true);
    };
    parts.moveToApplications = [](const fs::path& bundle) {
        auto app = TamberlynAppDelegate::shared();
        return app && MoveToApplications::standard().run(*app, bundle);
    };
    return parts;
}

// --- launch ---------------------------------------------------------------------------------------

void TamberlynAppDelegate::applicationWillFinishLaunching()
{
    // Links reach getUrl through the application object's delivery; nothing to register.
}

// The order of the steps matters: the manager exists before the helper is contacted, the channel
// before the tools update that uses it, the loaded connections before the menu that lists them,
// and the menu before the manager starts. An early return leaves appHasLaunched false, so links
// and files arriving afterwards are just stored.
void TamberlynAppDelegate::applicationDidFinishLaunching()
{
    // Parts set beforehand are kept, so a caller can replace single steps. Their function members
    // may be empty and are tested before use below.
    if (!launchParts) launchParts = std::make_shared<LaunchParts>(LaunchParts::standard());
    auto& parts = *launchParts;
    auto settings = UserSettings::shared();

    if (parts.enableCrashCapture) parts.enableCrashCapture();
    // A Boolean default as the launch arguments give it too ("-demoMode YES").
    if (platform::UserDefaults::standard().boolForKey("demoMode")) {
        std::cout << "Demo Mode Enabled" << std::endl;
        context_->demoMode = true;
    }
    // Asks the current delegate at each call, so the menu follows the context's flag and doesn't
    // hold a copy of it.
    TamberlynMenu::setDemoModeSource([] {
        auto app = TamberlynAppDelegate::shared();
        return app && app->context()->demoMode;
    });
    if (parts.createDetailsWindow) parts.createDetailsWindow();

    // A manager supplied beforehand is kept with its own callbacks; none of the wiring in this
    // block is applied to it.
    if (!vpnConnectionManager) {
        // A copy, so the callbacks added below don't find their way back into launchParts.
        auto makers = parts.managerMakers;
        // Weak because the delegate owns the manager that will own these callbacks. It comes from
        // shared(), so the delegate must be installed before the launch; otherwise the callbacks
        // do nothing.
        std::weak_ptr<TamberlynAppDelegate> weak = shared();
        makers.updateMenuIcon = [weak](std::int64_t connected, std::int64_t connecting) {
            if (auto app = weak.lock()) app->updateMenuIcon(connected, connecting);
        };
        // updateDetailsMenu takes a count, so the flag is passed as 1 or 0.
        makers.setDetailsItemEnabled = [weak](bool enabled) {
            if (auto app = weak.lock()) app->updateDetailsMenu(enabled ? 1 : 0);
        };
        // The details window follows every connection; the customer edition's status window
        // follows each attempt.
        if (!makers.updateDetails)
            makers.updateDetails = [weak](const std::shared_ptr<VPNGUIConnection>& connection) {
                if (auto app = weak.lock(); app && app->detailsWindow) app->detailsWindow->updateDetails(connection);
            };
        if (!makers.updateTraffic)
            makers.updateTraffic = [weak](std::uint64_t in, std::uint64_t out, const std::shared_ptr<VPNGUIConnection>& connection) {
                if (auto app = weak.lock(); app && app->detailsWindow) app->detailsWindow->updateTraffic(in, out, connection);
            };
        if (!makers.updateLog)
            makers.updateLog = [weak](const std::shared_ptr<VPNGUIConnection>& connection) {
                if (auto app = weak.lock(); app && app->detailsWindow) app->detailsWindow->updateLog(connection);
            };
        if (Application::isCustomerEdition()) {
            if (!makers.statusWindowStateChanged) makers.statusWindowStateChanged = StatusWindowController::followConnectionState;
            if (!makers.statusWindowUpdate) makers.statusWindowUpdate = StatusWindowController::forwardManagementState;
        }
        vpnConnectionManager = VPNConnectionManager::create(std::move(makers));
    }
    // Outside the block above, so that a manager supplied beforehand gets the setting as well.
    if (Application::isCustomerEdition()) vpnConnectionManager->setAppendToGlobalLog(true);

    Application::createUserFolders();
    if (parts.importBundledConnections) parts.importBundledConnections();
    // False means that a moved copy is running and this process was asked to terminate, so nothing
    // further may be started here.
    if (!checkApplicationLocation()) return;

    std::weak_ptr<TamberlynAppDelegate> weak = shared();
    // The channel reports its loss on its own thread, and the alert belongs on the main one. This
    // has to be assigned before connectToHelper, which copies it into the receiver.
    helperConnectionLost = [weak] {
        platform::DispatchQueue::main()->async([weak] {
            if (auto app = weak.lock()) app->clientDisconnected();
        });
    };
    // Evaluation stops at the first false, and that step has already shown its alert or asked for
    // termination. updateHelperTools comes last because it talks over the channel that
    // connectToHelper opened.
    if (!checkHelperInstallation() || !connectToHelper() || !updateHelperTools()) return;
    if (parts.checkForCrashReport) parts.checkForCrashReport();

    // The menu is built from the manager's connection order, so the connections are loaded first.
    vpnConnectionManager->loadConnections();
    setupStatusMenu();

    showWelcomeOrSetUpNotifications();
    // Cleared after the welcome step, which reads the same flag to decide whether to show the
    // window. Clearing it earlier would hide the welcome on a first run unless displayWelcome were
    // on.
    if (settings->firstRun.wrappedValue()) settings->firstRun.setWrappedValue(false);

    // Set before the stored links and the stored file are handed on. From here getUrl delivers
    // directly, and importConnectionFile imports instead of storing the path again.
    appHasLaunched = true;
    auto links = std::move(linkEventsToProcess);
    // A moved-from vector has an unspecified content, so it is emptied explicitly. The links are
    // then handled in the order they arrived.
    linkEventsToProcess.clear();
    for (const auto& link : links)
        if (parts.processLink) parts.processLink(link);

    // The timer is made just when the setting is on at this point in the launch; it then checks
    // once every 60 seconds.
    if (settings->disconnectOnIdle.wrappedValue()) {
        idleTimer = platform::Application::scheduledTimer(std::chrono::seconds(60), [weak] {
            if (auto app = weak.lock()) app->idleTimerUpdate();
        });
    }
    // By now the menu and status item exist, so state changes reported by starting connections
    // have somewhere to be shown.
    vpnConnectionManager->start();
    if (parts.startUpdater) parts.startUpdater();
    appMoved = ApplicationMoved::create(mainBundlePath());
    // The file opened during the launch, once and last.
    if (auto path = std::exchange(importOnLaunch, std::nullopt))
        if (parts.importConnectionFile) parts.importConnectionFile(*path);
}

// Answers now or later. With "later" the application keeps running until
// replyToApplicationShouldTerminate is called, and the quit row is turned off meanwhile so that
// the request isn't made twice.
int TamberlynAppDelegate::applicationShouldTerminate()
{
    // The windows go at once, also when the connections take a while to go down.
    if (preferencesWindow) preferencesWindow->close();
    if (detailsWindow) detailsWindow->close();
    // The answer when no launch part can be asked, for example when termination comes before the
    // launch has begun.
    Reply reply = Reply::terminateNow;
    if (launchParts && launchParts->managerShouldTerminate) reply = launchParts->managerShouldTerminate();
    if (reply == Reply::terminateLater) disableQuitMenu();
    return static_cast<int>(reply);
}

void TamberlynAppDelegate::sendApplicationShouldTerminateNow()
{
    // Completes a termination that was answered with terminateLater.
    platform::Application::shared().replyToApplicationShouldTerminate(true);
}

void TamberlynAppDelegate::disableQuitMenu()
{
    // The row is missing until the status menu is built, and termination can be requested before
    // that.
    if (quitMenuItem) quitMenuItem->setEnabled(false);
}

void TamberlynAppDelegate::getUrl(const std::string& url)
{
    if (!appHasLaunched) {
        // All links are kept, in order, unlike opened files, of which the last one alone is
        // remembered.
        linkEventsToProcess.push_back(url);
        return;
    }
    if (launchParts && launchParts->processLink) launchParts->processLink(url);
}

bool TamberlynAppDelegate::openFile(const std::string& path)
{
    if (!appHasLaunched) {
        // Opening a and then b during the launch imports b alone. The answer true means accepted,
        // not yet imported.
        importOnLaunch = path;
        return true;
    }
    if (launchParts && launchParts->importConnectionFile) return launchParts->importConnectionFile(path);
    // Used when no launch part handles the file; it asks for alerts just as the standard part
    // does.
    return importConnectionFile(path, true);
}

void TamberlynAppDelegate::clientDisconnected()
{
    clientDisconnectedAlert();
}

// --- status menu ----------------------------------------------------------------------------------

std::shared_ptr<void> TamberlynAppDelegate::loadMenuIcons()
{
    auto icons = chooseMenuIconBundle(platform::Bundle::main(), UserSettings::shared()->menuBarIcons.wrappedValue(), false);
    // Without the system image the folder icons stay as they were. Both sizes use the same image.
    if (auto folder = platform::Image::systemImageNamed("NSFolder")) {
        folderMenuIcon = folder;
        folderMenuIconLarge = folder;
    }
    // A name without an image is erased, so that a second load can't leave an icon of the previous
    // one behind.
    for (const char* name : {"menu_connected", "menu_disconnected", "menu_connecting"}) {
        if (auto image = platform::Image::named(name))
            inMenuIcons[name] = image;
        else
            inMenuIcons.erase(name);
    }
    return icons;
}

// Needs launchParts and vpnConnectionManager, which are used without a test. Rows are appended in
// order, so the sequence of calls is the layout: connections, separator, active count, custom
// scripts, details, settings and finally quit.
void TamberlynAppDelegate::setupStatusMenu()
{
    auto& parts = *launchParts;
    context_->activeConnectionsMenuItemUpdate = [this](std::int64_t activeCount) { refreshActiveConnectionsMenuItem(activeCount); };
    connectAction = [this](TamberlynMenuItem& row) { connect(row); };
    const bool symbolIcons = platform::Application::shared().host().showsSymbolIcons();
    // The icons travel as a void pointer so that the header needn't know their type. The cast
    // isn't checked at run time, so loadMenuIcons must go on returning exactly this type.
    auto icons = std::static_pointer_cast<TamberlynMenuIconBundle>(loadMenuIcons());
    statusItemMenu = TamberlynMenu::create();
    detailsWindowMenu = platform::Menu::create("Tamberlyn");
    // The tree fills both menus, so they are created first. The manager keeps the root as its
    // menuStructure.
    if (parts.connectionTree)
        vpnConnectionManager->menuStructure =
            parts.connectionTree(statusItemMenu, detailsWindowMenu, vpnConnectionManager->connectionOrder);

    // Added after the tree, so that it ends up below the connection rows.
    connectionSeparatorMenuitem = TamberlynMenuItemSeparator::create();
    statusItemMenu->insertItem(connectionSeparatorMenuitem);

    // Starts as "0 Active Connections"; refreshActiveConnectionsMenuItem gets the later counts
    // through the context's hook.
    activeConnectionsMenuItem =
        TamberlynMenuItem::create(platform::format(localizedString("%d Active Connections"), 0), nullptr, {});
    statusItemMenu->insertItem(activeConnectionsMenuItem);
    if (symbolIcons) activeConnectionsMenuItem->setIcon("info.circle");
    // The row is there to be read and has no action, so it can't be chosen.
    activeConnectionsMenuItem->setEnabled(false);

    loadCustomMenuItems();

    std::weak_ptr<TamberlynAppDelegate> weak = shared();
    statusItemMenu->insertItem(TamberlynMenuItemSeparator::create());
    detailsMenuItem = TamberlynMenuItem::create(localizedString("Details…"), nullptr, [weak](TamberlynMenuItem&) {
        if (auto app = weak.lock()) app->showDetails();
    });
    statusItemMenu->insertItem(detailsMenuItem);
    auto settingsRow = TamberlynMenuItem::create(localizedString("Settings…"), nullptr, [weak](TamberlynMenuItem&) {
        if (auto app = weak.lock()) app->showPreferences();
    });
    statusItemMenu->insertItem(settingsRow);
    if (symbolIcons) {
        detailsMenuItem->setIcon("macwindow");
        settingsRow->setIcon("gear");
    }

    statusItemMenu->insertItem(TamberlynMenuItemSeparator::create());
    quitMenuItem = TamberlynMenuItem::create(localizedString("Quit Tamberlyn"), nullptr, [](TamberlynMenuItem&) {
        // Queued so that the termination begins after the row's action has returned and not from
        // within it.
        platform::DispatchQueue::main()->async([] { platform::Application::shared().terminate(); });
    });
    statusItemMenu->insertItem(quitMenuItem);
    if (symbolIcons) quitMenuItem->setIcon("xmark.rectangle");
    // A quit that waits for the connections to go down: the manager turns the row off and, once
    // the last one is down, answers the pending request through these.
    if (!context_->setQuitMenuItemEnabled)
        context_->setQuitMenuItemEnabled = [weak](bool enabled) {
            if (auto app = weak.lock(); app && app->quitMenuItem) app->quitMenuItem->setEnabled(enabled);
        };
    if (!context_->replyToApplicationShouldTerminate)
        context_->replyToApplicationShouldTerminate = [](bool terminate) {
            platform::Application::shared().replyToApplicationShouldTerminate(terminate);
        };

    // The views are refreshed while the menu is complete but not yet in the bar, so the status
    // item below receives a finished menu.
    vpnConnectionManager->refreshViews(false, false, true);
    if (parts.statusItem) statusItemState = parts.statusItem(statusItemMenu, icons);
}

void TamberlynAppDelegate::loadCustomMenuItems()
{
    const fs::path folder = Application::userSupportFolder() / "MenuItems";
    std::error_code ec;
    // The folder is optional; without it the menu gets no custom rows and no separator for them.
    if (!fs::is_directory(folder, ec)) return;
    std::vector<std::string> names;
    // The error_code forms end the loop on a failure instead of throwing, and the check after the
    // loop then drops the partial list.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    if (ec) return;
    // Directory order is unspecified, so sorting keeps the rows in the same places between
    // launches. The comparison is by character code, which puts "Zip" before "alpha".
    std::sort(names.begin(), names.end());
    bool first = true;
    for (const auto& name : names) {
        const fs::path entry = folder / name;
        // An entry qualifies as a folder with this extension that contains action.scpt; anything
        // else is passed over silently.
        if (!fs::is_directory(entry, ec) || fs::path(name).extension() != ".tamberlynmenuitem" ||
            !fs::exists(entry / "action.scpt", ec))
            continue;
        // Added with the first entry that qualifies, so a folder full of unusable entries leaves
        // no stray separator.
        if (first) statusItemMenu->insertItem(TamberlynMenuItemSeparator::create());
        first = false;
        std::shared_ptr<platform::Image> icon;
        if (fs::is_regular_file(entry / "icon.png", ec)) icon = platform::Image::fromPNGFile(entry / "icon.png");
        std::weak_ptr<TamberlynAppDelegate> weak = shared();
        // The title is the folder name without its extension: "Backup.tamberlynmenuitem" shows as
        // "Backup". The icon stays null when there is no icon.png.
        auto row = TamberlynMenuItem::create(fs::path(name).stem().string(), icon, [weak](TamberlynMenuItem& sender) {
            // Finds the entry through the name stored in the row, and gives null if the row holds
            // another type.
            const auto* entryName = std::any_cast<std::string>(&sender.representedObject);
            auto app = weak.lock();
            if (!entryName || !app || !app->launchParts || !app->launchParts->runScript) return;
            const fs::path bundle = Application::userSupportFolder() / "MenuItems" / *entryName;
            app->launchParts->runScript(bundle / "action.scpt", bundle);
        });
        // Stored as a std::string, which the action's any_cast requires exactly; a C string or a
        // path here would make the click do nothing.
        row->representedObject = name;
        statusItemMenu->insertItem(row);
    }
}

void TamberlynAppDelegate::connect(const TamberlynMenuItem& sender)
{
    // A row without a connection behind it, such as a folder, ends at the uid test below with no
    // effect.
    if (!launchParts || !launchParts->rowConnectionUid || !vpnConnectionManager) return;
    auto uid = launchParts->rowConnectionUid(sender);
    if (!uid) return;
    std::shared_ptr<VPNGUIConnection> connection;
    auto manager = vpnConnectionManager;
    // The lookup runs on the manager's connections queue, while the toggle happens after the block
    // has returned, so the queue isn't held during it. A uid the manager doesn't know leaves the
    // pointer null, and the click is ignored.
    manager->connectionsQueue->sync([&] { connection = manager->connection(*uid); });
    if (connection) manager->toggleConnection(connection);
}

void TamberlynAppDelegate::updateMenuIcon(std::int64_t connectedCount, std::int64_t connectingCount)
{
    // The item is made at the end of setupStatusMenu; counts reported earlier have nothing to draw
    // on.
    if (!statusItemState) return;
    // Saved before the new state overwrites it. When the state doesn't change, both fields end up
    // equal.
    statusItemState->previousConnectionsState = statusItemState->connectionsState;
    // Connecting takes precedence: 2 connected and 1 connecting show as connecting, 2 and 0 as
    // connected, 0 and 0 as disconnected.
    statusItemState->connectionsState = connectingCount >= 1 ? StatusItemState::connecting
                                   : connectedCount != 0 ? StatusItemState::connected
                                                         : StatusItemState::disconnected;
    statusItemState->connectionsStateChanged();
}

void TamberlynAppDelegate::showDetails()
{
    // The details menu is created by setupStatusMenu, so requests made before that are ignored.
    if (launchParts && launchParts->showDetailsWindow && detailsWindowMenu) launchParts->showDetailsWindow();
}

void TamberlynAppDelegate::showWelcomeOrSetUpNotifications()
{
    auto settings = UserSettings::shared();
    // A first run shows the welcome even when displayWelcome is off, which is why the launch
    // resets firstRun after this step.
    if (settings->displayWelcome.wrappedValue() || settings->firstRun.wrappedValue()) {
        if (launchParts && launchParts->showWelcome) launchParts->showWelcome();
    } else {
        // Called for its effect of bringing up the shared notifications object; the result isn't
        // needed.
        Notifications::shared();
    }
}

void TamberlynAppDelegate::showPreferences()
{
    if (launchParts && launchParts->showPreferencesWindow) launchParts->showPreferencesWindow();
}

// --- services -------------------------------------------------------------------------------------

bool TamberlynAppDelegate::checkApplicationLocation()
{
    const std::string bundle = mainBundlePath().string();
    bool offer = false;
    // The comparison is by path text alone, so a bundle reached through a link outside these
    // folders doesn't match.
    for (const auto& folder : downloadsFolders(services()))
        if (pathStartsWith(bundle, folder.string())) offer = true;
    if (!offer) offer = corvantis::isOnMountedDiskImage(mainBundlePath());
    // Evaluated left to right, so the move is attempted just when the location calls for it and
    // the part exists. A false from the part means that no moved copy took over, and the launch
    // goes on from the present place.
    if (!offer || !launchParts || !launchParts->moveToApplications || !launchParts->moveToApplications(mainBundlePath()))
        return true;
    // The moved copy runs: this one ends.
    terminate();
    return false;
}

} // namespace tamberlyn
