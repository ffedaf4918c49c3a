// The running application in process: the status menu's rows, the rows that follow the
// counts, the status icon's state, the inactivity check, the quit confirmation, the helper-lost
// alert, links and files handed in during the launch, and the termination path.
#include "Tamberlyn/App/ControlSocket.hpp"
#include "Tamberlyn/App/LaunchParts.hpp"
#include "Tamberlyn/App/MoveToApplications.hpp"
#include "Tamberlyn/Shell/Application.hpp"
#include "Tamberlyn/Shell/Notifications.hpp"
#include "tests/support/app/connections/ManagerTestFixture.hpp"
#include "Tamberlyn/StatusMenu/TamberlynMenu.hpp"
#include "Tamberlyn/StatusMenu/TamberlynMenuIconBundle.hpp"
#include "Tamberlyn/StatusMenu/TamberlynMenuItem.hpp"
#include "Tamberlyn/StatusMenu/MenuObject.hpp"
#include "Tamberlyn/Windows/DetailsControls.hpp"
#include "Tamberlyn/Windows/DetailsWindowController.hpp"
#include "Tamberlyn/Windows/WelcomeWindowController.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/Menu.hpp"
#include "platform/ui/TextField.hpp"
#include "CorvantisCore/Core/DispatchHelpers.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/RunLoop.hpp"
#include "platform/foundation/PropertyListSerialization.hpp"
#include "platform/notifications/UserNotificationCenter.hpp"
#include "platform/ui/HeadlessWindowHost.hpp"
#include "tests/support/OwnProcess.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <thread>

namespace {

using namespace connectiontest;
using namespace tamberlyn;
using platform::ModalResponse::alertFirstButtonReturn;
using platform::ModalResponse::alertSecondButtonReturn;

// Stays where the test puts it; a disconnect is recorded with its reason.
class HeldConnection : public HookRecordingConnection {
public:
    using HookRecordingConnection::HookRecordingConnection;
    // Nothing here moves the state, so a connection set to connected still counts as connected
    // after a disconnect and a second one is recorded too. A call without a reason is kept as an
    // empty text, so it still shows up as an entry.
    void disconnect(bool, std::optional<std::string> reason) override
    {
        std::lock_guard lock(mutex);
        reasons.push_back(reason.value_or(""));
    }
    // Hands back a copy made under the lock, so a test can compare it while another thread may
    // still be adding a reason.
    std::vector<std::string> disconnectReasons()
    {
        std::lock_guard lock(mutex);
        return reasons;
    }
    std::mutex mutex;
    std::vector<std::string> reasons;
};

class RecordingStatusItem : public StatusItemState {
public:
    // Reads both state fields at the moment of the call, so they have to be set before it. A
    // change from 2 to 1 is kept as the pair (2, 1).
    void connectionsStateChanged() override { changes.emplace_back(previousConnectionsState, connectionsState); }
    std::vector<std::pair<int, int>> changes;
};

// Runs a real delegate and connection manager against recorded edges. Process exit, child
// programs, the status item and the idle time are replaced in the constructor, and the window host
// is a headless one whose alerts are answered by script. A test then drives the delegate directly
// and reads what was recorded.
class AppDelegateTest : public ManagerTest {
protected:
    // The order matters. The host and main bundle are set before the delegate exists, the two
    // service hooks are filled in before services is passed to it, and launchParts and the manager
    // are attached last, before a test builds the status menu.
    AppDelegateTest()
    {
        platform::Application::shared().setHost(host);
        platform::Bundle::setMain(fs::path(TAMBERLYN_SOURCE_DIR) / "resources/Tamberlyn");
        // An exit is noted instead of ending the process, so code after a quit path goes on
        // running in the test. The tests compare the whole list, which also catches a second exit.
        services.exit = [this](int status) { exits.push_back(status); };
        // Keeps the program and its first argument, as in "/usr/bin/xdg-user-dir DOWNLOAD". Null
        // or empty arguments leave just the program and a trailing space. Whatever program is
        // asked for, the answer is downloadsAnswer.
        services.runProcess = [this](const fs::path& program, const auto& arguments, auto&&...) {
            ranPrograms.push_back(program.string() + " " + (arguments && !arguments->empty() ? arguments->front() : ""));
            return downloadsAnswer;
        };
        delegate = std::make_shared<TamberlynAppDelegate>(services);
        installed = std::make_unique<ScopedAppDelegate>(delegate);
        parts = std::make_shared<LaunchParts>(LaunchParts::standard());
        // Notes the icon set that the menu setup picked and hands out a recording item, so
        // chosenIcons and statusItem stay null until setupStatusMenu asks for the item.
        parts->statusItem = [this](const auto&, const std::shared_ptr<TamberlynMenuIconBundle>& icons) {
            chosenIcons = icons;
            statusItem = std::make_shared<RecordingStatusItem>();
            return statusItem;
        };
        parts->systemIdleTime = [this] { return idle.load(); };
        delegate->launchParts = parts;
        // Starts from the makers of the base fixture and replaces the connection maker, so the
        // manager's connections are HeldConnection objects. held() depends on this, since its cast
        // gives null for another type.
        VPNConnectionManager::Makers heldMakers = makers();
        heldMakers.connection = [](const std::string& uid, std::shared_ptr<corvantis::VPNConfiguration> configuration,
                                   std::weak_ptr<VPNGUIConnectionDelegate> owner) -> std::shared_ptr<VPNGUIConnection> {
            return VPNGUIConnection::make<HeldConnection>(uid, configuration, owner);
        };
        manager = VPNConnectionManager::create(heldMakers);
        delegate->vpnConnectionManager = manager;
    }
    // Work still queued on main may use the delegate or the manager, so it runs first, while the
    // members are alive and the delegate is still installed. The host goes last, because the
    // shared application outlives this fixture.
    ~AppDelegateTest() override
    {
        drainMain();
        installed.reset();
        platform::Application::shared().setHost(nullptr);
    }

    // Turns the main run loop until a turn reports nothing done, so work queued by other work runs
    // as well. What another thread queues after that waits for the next call.
    static void drainMain()
    {
        while (platform::RunLoop::main().runOnce()) {}
    }
    // Writes the entries c1 to c<count> and then loads them in one go. loadLibrary(2) gives the
    // rows "c1" and "c2", both disconnected.
    void loadLibrary(int count)
    {
        // Each connection is named after its uid, which its row then shows.
        for (int i = 1; i <= count; ++i)
            writeEntry("c" + std::to_string(i),
                       "#tamberlyn name \"c" + std::to_string(i) + "\"\nremote example.invalid 1194\n");
        manager->loadConnections();
    }
    // The lookup runs on the manager's connectionsQueue and the caller waits for it. An unknown
    // uid gives null, which most callers here dereference without a check, so the library must be
    // loaded first.
    std::shared_ptr<HeldConnection> held(const std::string& uid)
    {
        return std::dynamic_pointer_cast<HeldConnection>(
            manager->connectionsQueue->syncResult([&] { return manager->connection(uid); }));
    }
    // The rows top to bottom: a separator as "-", a hidden row in brackets, a disabled one
    // with " (off)".
    std::vector<std::string> rows() const
    {
        std::vector<std::string> out;
        for (const auto& row : delegate->statusItemMenu->menuItems()) {
            // The class name is tested first, so a separator's title field is not touched. The "
            // (off)" mark is added before the brackets: a row both hidden and disabled reads
            // "[title (off)]", and a hidden separator "[-]".
            std::string text = row->className() == "TamberlynMenuItemSeparator" ? "-" : row->titleField()->stringValue();
            if (text != "-" && !row->isEnabled()) text += " (off)";
            if (!row->isVisible()) text = "[" + text + "]";
            out.push_back(text);
        }
        return out;
    }
    // The folder is made in either case. Without withAction it has no action.scpt, which is how a
    // test gets a folder that must not become a row.
    static void makeMenuItem(const std::string& name, bool withAction)
    {
        const fs::path folder = tamberlyn::Application::userSupportFolder() / "MenuItems" / name;
        fs::create_directories(folder);
        if (withAction) std::ofstream(folder / "action.scpt") << "display dialog \"hi\"\n";
    }

    std::shared_ptr<platform::HeadlessWindowHost> host = std::make_shared<platform::HeadlessWindowHost>();
    Services services = wallClock.services();
    std::vector<int> exits;
    std::shared_ptr<TamberlynAppDelegate> delegate;
    std::unique_ptr<ScopedAppDelegate> installed;
    std::shared_ptr<LaunchParts> parts;
    std::shared_ptr<TamberlynMenuIconBundle> chosenIcons;
    std::shared_ptr<RecordingStatusItem> statusItem;
    // In seconds, while the setting it is compared with is in minutes. It is atomic so that it can
    // be read from another thread than the test's.
    std::atomic<std::uint64_t> idle{0};
    // The text the replaced runProcess gives back. Empty stands for a program that gave no answer.
    std::optional<std::string> downloadsAnswer;
    std::vector<std::string> ranPrograms;
};

TEST_F(AppDelegateTest, StatusMenuHasTheTreeThenTheFixedRowsWithCustomItemsSortedBetween)
{
    loadLibrary(2);
    const std::vector<std::string> fixedTail = {"-", "Details…", "Settings…", "-", "Quit Tamberlyn"};
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::vector<std::string> custom; // the rows between the active row and the tail
    };
    // In the last case b is made before a, so the order a, b must come from sorting, and c is a
    // plain file where a folder is needed. With the fixed tail the menu then reads c1, c2, -, the
    // count row, -, a, b, -, Details…, Settings…, -, Quit Tamberlyn.
    const std::vector<Case> cases = {
        {"no MenuItems folder", [] {}, {}},
        {"only folders that are not items", [] {
             makeMenuItem("nothing.tamberlynmenuitem", false);
             makeMenuItem("other.folder", true);
         }, {}},
        {"items in name order, the broken ones skipped", [] {
             makeMenuItem("b.tamberlynmenuitem", true);
             makeMenuItem("a.tamberlynmenuitem", true);
             std::ofstream(tamberlyn::Application::userSupportFolder() / "MenuItems/c.tamberlynmenuitem") << "x";
         }, {"-", "a", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the case before left behind. The menu is set up again on the same delegate,
        // so the exact comparison below also shows that a new setup replaces the old rows and does
        // not append to them.
        fs::remove_all(tamberlyn::Application::userSupportFolder() / "MenuItems");
        c.prepare();
        delegate->setupStatusMenu();
        // The tree's rows are built on the main queue.
        drainMain();
        std::vector<std::string> expected = {"c1", "c2", "-", "0 Active Connections (off)"};
        expected.insert(expected.end(), c.custom.begin(), c.custom.end());
        expected.insert(expected.end(), fixedTail.begin(), fixedTail.end());
        EXPECT_EQ(rows(), expected);
        EXPECT_TRUE(delegate->statusItemState);
        // With connections in the library the Details row is enabled.
        drainMain();
        EXPECT_TRUE(delegate->detailsMenuItem->isEnabled());
    }
    // A custom row's script runs from its own folder.
    std::vector<fs::path> ran;
    // Replaced after the rows were built, so the row's action has to look the part up when it is
    // chosen. The menu is still the one from the last case, the one that has the row "b".
    parts->runScript = [&](const fs::path& script, const fs::path&) { ran.push_back(script); };
    for (const auto& row : delegate->statusItemMenu->menuItems())
        if (row->titleField() && row->titleField()->stringValue() == "b" && row->action) row->action(*row);
    EXPECT_EQ(ran, (std::vector<fs::path>{tamberlyn::Application::userSupportFolder() /
                                          "MenuItems/b.tamberlynmenuitem/action.scpt"}));
}

// Uses the standard runScript and a real shell script. The script names "go" and "ran" without a
// folder, so it ends and leaves its mark where the test looks only if it was started in its own
// folder.
TEST_F(AppDelegateTest, ACustomRowRunsItsScriptInItsFolderWithoutHoldingTheMainThread)
{
    const fs::path folder = tamberlyn::Application::userSupportFolder() / "MenuItems/Mark.tamberlynmenuitem";
    fs::create_directories(folder);
    // The script waits for the test to let it end: the row's action must return before.
    std::ofstream(folder / "action.scpt") << "#!/bin/sh\nwhile [ ! -e go ]; do sleep 0.05; done\necho ran > ran\n";
    fs::permissions(folder / "action.scpt", fs::perms(0755));
    delegate->setupStatusMenu();
    std::shared_ptr<TamberlynMenuItem> mark;
    for (const auto& row : delegate->statusItemMenu->menuItems())
        if (row->titleField() && row->titleField()->stringValue() == "Mark") mark = row;
    ASSERT_TRUE(mark && mark->action);
    // "go" does not exist yet, so the script is still looping when this returns. An action that
    // waited for its script would hang here, since the file is made on the next line.
    mark->action(*mark);
    std::ofstream(folder / "go") << "";
    // The script runs in another process, so its mark is polled for. Ten seconds bound the wait if
    // it was not started or runs elsewhere; the check below then fails instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(folder / "ran") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(fs::exists(folder / "ran"));
}

TEST_F(AppDelegateTest, AnIconSetThatCannotBeLoadedFallsBackToDefault)
{
    // Shows first that the Default set can be loaded from the test's resources. Without that, a
    // missing set would look like a failed fallback in the loop.
    const auto fallback = chooseMenuIconBundle(platform::Bundle::main(), "Default", false);
    ASSERT_TRUE(fallback) << "the resources hold the Default set";
    for (const char* name : {"Default", "NoSuchSet", "../Menu Icons/Default"}) {
        SCOPED_TRACE(name);
        user.settings->menuBarIcons.setWrappedValue(name);
        // Cleared each round, so that the set chosen for the name before cannot satisfy the check.
        // The third name holds a path that leads out of the folder and back, and it too must end
        // with a usable set.
        chosenIcons.reset();
        delegate->setupStatusMenu();
        EXPECT_TRUE(chosenIcons);
    }
    // The state images are the application's own.
    for (const char* image : {"menu_connected", "menu_disconnected", "menu_connecting"})
        EXPECT_TRUE(delegate->inMenuIcons.count(image)) << image;
}

TEST_F(AppDelegateTest, StatusIconStateFollowsTheCountsWithConnectingFirst)
{
    delegate->setupStatusMenu();
    struct Case {
        std::int64_t connected, connecting;
        int state;
    };
    // One connecting connection is enough for state 1, even next to two connected ones. With none
    // connecting, a connected one gives 0 and none at all gives 2.
    const std::vector<Case> cases = {{2, 1, 1}, {0, 0, 2}, {3, 0, 0}, {0, 1, 1}, {0, 0, 2}};
    std::vector<std::pair<int, int>> expected;
    // The icon is expected to start in state 2. The expected pairs are then (2, 1), (1, 2), (2,
    // 0), (0, 1) and (1, 2), each beginning where the one before ended.
    int previous = 2;
    for (const auto& c : cases) {
        delegate->updateMenuIcon(c.connected, c.connecting);
        expected.emplace_back(previous, c.state);
        previous = c.state;
    }
    EXPECT_EQ(statusItem->changes, expected);
}

TEST_F(AppDelegateTest, ActiveConnectionsRowCountsAndTheSeparatorHidesWhenAllAreActive)
{
    loadLibrary(3);
    delegate->setupStatusMenu();
    struct Case {
        std::int64_t active;
        const char* title;
        bool separatorVisible;
    };
    // Three connections are loaded, so 3 is the count at which no inactive row is left below the
    // separator. The count of 0 comes after it to show that the separator returns once hidden. The
    // title is singular for 1 and plural for 0.
    for (const auto& c : {Case{1, "1 Active Connection", true}, Case{2, "2 Active Connections", true},
                          Case{3, "3 Active Connections", false}, Case{0, "0 Active Connections", true}}) {
        SCOPED_TRACE(c.title);
        // From another thread, as the state callback calls it.
        std::thread([&] { delegate->updateActiveConnectionsMenuItem(c.active); }).join();
        // The thread has been joined, so its row update is already queued and runs here. An update
        // that waited for the main thread would block that join, because main serves its queue
        // only from this point on.
        drainMain();
        EXPECT_EQ(delegate->activeConnectionsMenuItem->titleField()->stringValue(), c.title);
        EXPECT_EQ(delegate->connectionSeparatorMenuitem->isVisible(), c.separatorVisible);
    }
}

TEST_F(AppDelegateTest, InactivityDisconnectsOnceTheIdleTimeReachesTheSetting)
{
    loadLibrary(2);
    constexpr auto most = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* name;
        std::uint64_t idleMinutes, idleSeconds;
        bool disconnects;
    };
    // A setting of 10 minutes is a limit of 600 seconds, and the limit itself counts: 599 leaves
    // the connection up and 600 takes it down.
    const std::vector<Case> cases = {
        {"one second short", 10, 599, false},
        {"exactly the setting", 10, 600, true},
        {"an idle time of 0 never disconnects", 0, most, false},
        // Minutes times 60 past 64 bits saturates instead of wrapping to a small limit.
        {"a huge setting, a long idleness", most / 2, 600, false},
        {"a huge setting, the longest idleness", most / 2, most, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The delegate and connections are shared by the cases, so reasons from the case before
        // are dropped. c1 is put back to connected and c2 stays disconnected throughout.
        for (const char* uid : {"c1", "c2"}) held(uid)->reasons.clear();
        held("c1")->setStateWithReason({VPNGUIConnection::State::connected, std::nullopt});
        user.settings->idleTime.setWrappedValue(c.idleMinutes);
        idle = c.idleSeconds;
        delegate->idleTimerUpdate();
        // Exactly one entry is expected, so a second disconnect from the same check would fail as
        // well.
        EXPECT_EQ(held("c1")->disconnectReasons(),
                  c.disconnects ? std::vector<std::string>{"Inactivity Timer"} : std::vector<std::string>{});
        EXPECT_TRUE(held("c2")->disconnectReasons().empty()) << "a disconnected connection is left alone";
    }
}

TEST_F(AppDelegateTest, QuitAsksUnlessToldNotToAndCancelKeepsRunning)
{
    const std::string title = "Are you sure you want to quit Tamberlyn?";
    // Without the confirmation: straight out.
    user.settings->confirmOnQuit.setWrappedValue(false);
    delegate->menuBarQuit();
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_TRUE(host->modalRequests().empty());

    exits.clear();
    user.settings->confirmOnQuit.setWrappedValue(true);
    // Cancel is chosen with the suppression box ticked. The two answers are independent: the quit
    // is dropped, yet the setting goes to false.
    host->scriptAlert(title, {.response = alertSecondButtonReturn, .suppressionOn = true});
    delegate->menuBarQuit();
    ASSERT_EQ(host->modalRequests().size(), 1u);
    EXPECT_EQ(host->modalRequests()[0].buttons, (std::vector<std::string>{"Quit", "Cancel"}));
    EXPECT_EQ(host->modalRequests()[0].suppressionText, "Do not ask me again");
    EXPECT_TRUE(exits.empty()) << "Cancel keeps the application running";
    EXPECT_FALSE(user.settings->confirmOnQuit.wrappedValue());
    // The next Quit goes without asking.
    delegate->menuBarQuit();
    EXPECT_EQ(exits, std::vector<int>{0});
    // Still the one alert from the cancelled attempt, so the second quit went through without a
    // question.
    EXPECT_EQ(host->modalRequests().size(), 1u);

    // Quit without the box ticked keeps asking next time.
    exits.clear();
    user.settings->confirmOnQuit.setWrappedValue(true);
    host->scriptAlert(title, {.response = alertFirstButtonReturn});
    delegate->menuBarQuit();
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_TRUE(user.settings->confirmOnQuit.wrappedValue());
}

// The delegate raises its alert on the main thread, which then stays inside the alert's own loop.
// A worker in syncOnMain waits for main, so that loop has to run queued main work, or both would
// wait for ever.
TEST_F(AppDelegateTest, HelperLostAlertEndsTheApplicationWhileAWorkerWaitingOnMainGetsThrough)
{
    std::atomic<bool> workerDone{false};
    std::thread worker;
    // The alert stays up until a worker's syncOnMain has run: the alert's loop must serve it.
    host->scriptAlert("Tamberlyn Helper Connection Lost", {.response = alertFirstButtonReturn, .when = [&] {
        // The condition may be asked many times, so the worker is started on the first call only.
        // Starting it here rather than before the alert makes sure the alert is already up when
        // the worker begins to wait.
        if (!worker.joinable())
            worker = std::thread([&] { corvantis::syncOnMain([&] { workerDone = true; }); });
        return workerDone.load();
    }});
    delegate->clientDisconnectedAlert();
    worker.join();
    EXPECT_TRUE(workerDone);
    ASSERT_EQ(host->modalRequests().size(), 1u);
    EXPECT_EQ(host->modalRequests()[0].buttons, std::vector<std::string>{"Quit"});
    EXPECT_EQ(exits, std::vector<int>{0});
}

TEST_F(AppDelegateTest, LinksQueueAndAFileIsKeptUntilTheLaunchHasFinished)
{
    std::vector<std::string> handled;
    parts->processLink = [&](const std::string& link) { handled.push_back("link " + link); };
    // Answers false for two.ovpn alone, so the test can tell that openFile passes on the import's
    // result. Before the launch openFile answers true without importing, as one.ovpn shows.
    parts->importConnectionFile = [&](const std::string& path) {
        handled.push_back("file " + path);
        return path != "/tmp/two.ovpn";
    };
    delegate->getUrl("tamberlyn://a");
    EXPECT_TRUE(delegate->openFile("/tmp/one.ovpn"));
    delegate->getUrl("tamberlyn://b");
    EXPECT_TRUE(handled.empty());
    EXPECT_EQ(delegate->linkEventsToProcess, (std::vector<std::string>{"tamberlyn://a", "tamberlyn://b"}));
    EXPECT_EQ(delegate->importOnLaunch, std::optional<std::string>("/tmp/one.ovpn"));

    // Setting the flag handles nothing by itself. The links a and b and the file one.ovpn stay
    // queued, so the list below holds just what arrived afterwards.
    delegate->appHasLaunched = true;
    delegate->getUrl("tamberlyn://c");
    EXPECT_FALSE(delegate->openFile("/tmp/two.ovpn")) << "the import's answer goes back";
    EXPECT_EQ(handled, (std::vector<std::string>{"link tamberlyn://c", "file /tmp/two.ovpn"}));
}

TEST_F(AppDelegateTest, QuitRowTerminatesThroughTheManagersAnswer)
{
    using Reply = platform::ApplicationDelegate::TerminateReply;
    delegate->setupStatusMenu();
    parts->createDetailsWindow();
    delegate->detailsWindow->showWindow();
    // terminateLater leaves the request pending: the application stays up until the reply arrives,
    // which RunningApplication sends from a queued block.
    Reply answer = Reply::terminateLater;
    parts->managerShouldTerminate = [&] { return answer; };
    // The launch itself is left out: the running application's quit row is chosen, the
    // manager answers later, then the last connection goes down and the pending request is
    // answered.
    class RunningApplication : public platform::ApplicationDelegate {
    public:
        // In the initializer list the inner exits is the parameter, so the member refers to the
        // fixture's list. The bridge is built on the same delegate and carries the terminate
        // question and the exit to it.
        RunningApplication(std::shared_ptr<TamberlynAppDelegate> d, std::vector<int>& exits)
            : delegate(d), bridge(d), exits(exits)
        {
        }
        void applicationDidFinishLaunching() override
        {
            // Holds its own reference to the row, so the row stays alive while its action runs.
            auto quit = delegate->quitMenuItem;
            quit->action(*quit);
            // Queued so that the checks run after the row's action has returned and the request is
            // pending. They come before the reply, because the reply ends the run and puts the
            // exit in the list.
            platform::DispatchQueue::main()->async([this] {
                EXPECT_TRUE(platform::Application::shared().isTerminationPending());
                EXPECT_FALSE(delegate->quitMenuItem->isEnabled()) << "a later answer disables Quit";
                EXPECT_FALSE(delegate->detailsWindow->window()->isVisible()) << "the details window closes first";
                EXPECT_TRUE(exits.empty());
                // The manager's answer once its last connection is down.
                ASSERT_TRUE(delegate->context()->replyToApplicationShouldTerminate) << "the status menu sets the answer";
                delegate->context()->replyToApplicationShouldTerminate(true);
            });
        }
        TerminateReply applicationShouldTerminate() override { return bridge.applicationShouldTerminate(); }
        // Goes through the bridge to the replaced services.exit, so the status lands in exits and
        // run() can return to the test.
        void exitProcess(int status) override { bridge.exitProcess(status); }
        std::shared_ptr<TamberlynAppDelegate> delegate;
        TamberlynApplicationDelegate bridge;
        std::vector<int>& exits;
    };
    platform::Application::shared().run(std::make_shared<RunningApplication>(delegate, exits));
    EXPECT_EQ(exits, std::vector<int>{0});
    // The action is set through a static member and the fixture's destructor does not reset it, so
    // it is cleared here before the delegate and its window go away.
    MenuObject::setDetailsItemAction(nullptr);
}

} // namespace

namespace {

TEST_F(AppDelegateTest, OnlyABundleInADownloadsFolderIsOfferedTheMove)
{
    const fs::path downloads = root.path() / "Fetched";
    root.setEnvironment("HOME", (root.path() / "home-dir").string());
    struct Case {
        const char* name;
        std::optional<std::string> xdgAnswer;
        fs::path bundle;
        bool offered;
    };
    // Each answer ends in a newline, and one in a slash as well, as text that must be trimmed
    // before it is compared. "Fetched2" begins with "Fetched" but is another folder, so whole path
    // parts have to match. The second case shows that a bundle deeper inside the download folder
    // counts too.
    const std::vector<Case> cases = {
        {"in the desktop's download folder", downloads.string() + "\n", downloads / "Tamberlyn.app", true},
        {"in ~/Downloads without a desktop answer", std::nullopt, root.path() / "home-dir/Downloads/x/Tamberlyn.app",
         true},
        {"installed elsewhere", downloads.string() + "\n", root.path() / "opt/Tamberlyn.app", false},
        {"in a sibling whose name begins the same", downloads.string() + "\n", root.path() / "Fetched2/Tamberlyn.app",
         false},
        // xdg-user-dir answers the home folder when the desktop names no download folder.
        {"in the home folder the desktop falls back to", (root.path() / "home-dir").string() + "/\n",
         root.path() / "home-dir/apps/Tamberlyn.app", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(c.bundle / "Contents/Resources");
        // The main bundle is given by its Contents/Resources folder, while the offer must name the
        // .app two levels above it, as the comparison with c.bundle shows.
        platform::Bundle::setMain(c.bundle / "Contents/Resources");
        downloadsAnswer = c.xdgAnswer;
        std::vector<fs::path> offered;
        // Returns false, as for a declined move, so the launch goes on and the next case can run
        // with no exit recorded.
        parts->moveToApplications = [&](const fs::path& bundle) {
            offered.push_back(bundle);
            return false;
        };
        EXPECT_TRUE(delegate->checkApplicationLocation()) << "declined or failed, the launch goes on";
        EXPECT_EQ(offered, c.offered ? std::vector<fs::path>{c.bundle} : std::vector<fs::path>{});
    }
    EXPECT_EQ(ranPrograms.front(), "/usr/bin/xdg-user-dir DOWNLOAD");

    // A moved copy that runs ends this application.
    platform::Bundle::setMain(downloads / "Tamberlyn.app/Contents/Resources");
    // The last case left the home folder as the answer, so the download folder is set again;
    // otherwise no move would be offered and the launch would go on.
    downloadsAnswer = downloads.string() + "\n";
    parts->moveToApplications = [](const fs::path&) { return true; };
    EXPECT_FALSE(delegate->checkApplicationLocation());
    EXPECT_EQ(exits, std::vector<int>{0});
}

// MoveToApplications runs with its copy and launch steps replaced and a real control socket
// listening. The order under test is ask, copy, start the copy, and only then give up the socket
// and the old bundle, so a failure at an earlier step leaves this application whole.
TEST_F(AppDelegateTest, TheMoveStartsTheCopyWithWhatThisLaunchWasHandedThenTheOldBundleGoes)
{
    const fs::path bundle = root.path() / "Downloads/Tamberlyn.app";
    const fs::path moved = root.path() / "opt/Tamberlyn.app";
    struct Case {
        const char* name;
        long answer;
        bool copyWorks, startWorks;
        bool relaunched;
    };
    const std::vector<Case> cases = {
        {"declined", alertSecondButtonReturn, true, true, false},
        {"the administrator's password refused", alertFirstButtonReturn, false, true, false},
        {"the copy does not start", alertFirstButtonReturn, true, false, false},
        {"moved", alertFirstButtonReturn, true, true, true},
    };
    delegate->linkEventsToProcess = {"tamberlyn://a", "tamberlyn://b"};
    delegate->importOnLaunch = "/tmp/office.ovpn";
    // Puts the control socket under the test's own root, so listening does not touch the socket of
    // an application running for the same user.
    root.setEnvironment("XDG_RUNTIME_DIR", root.path().string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made again for each case, since a successful move deletes the bundle.
        fs::create_directories(bundle / "Contents/MacOS");
        std::ofstream(bundle / "Contents/MacOS/Tamberlyn") << "x";
        int copies = 0;
        std::vector<std::pair<fs::path, std::vector<std::string>>> started;
        MoveToApplications move;
        move.copyToApplications = [&](std::string* error) -> std::optional<fs::path> {
            ++copies;
            if (c.copyWorks) return moved;
            *error = "Not authorized";
            return std::nullopt;
        };
        bool listenedAtStart = false;
        move.launch = [&](const fs::path& program, const std::vector<std::string>& items) {
            started.emplace_back(program, items);
            // Looks at the path itself without following a link. The value is taken during the
            // launch call, because after run() the socket of a successful move is already gone.
            listenedAtStart = fs::exists(fs::symlink_status(controlSocketPath()));
            return c.startWorks;
        };
        auto control = ControlSocket::listen(false);
        ASSERT_TRUE(control);
        host->scriptAlert("Move to Applications folder?", {.response = c.answer});
        EXPECT_EQ(move.run(*delegate, bundle), c.relaunched);
        if (!started.empty()) EXPECT_TRUE(listenedAtStart) << "still there while the copy is started";
        EXPECT_EQ(fs::exists(fs::symlink_status(controlSocketPath())), !c.relaunched)
            << "the socket goes once the copy runs, and stays when it does not start";
        // Closes this case's listener before the next one listens on the same path.
        control.reset();
        // A refused password still counts as one attempt. Declining makes none, so the copy is not
        // begun before the question is answered.
        EXPECT_EQ(copies, c.answer == alertFirstButtonReturn ? 1 : 0);
        // With a working copy the start is tried once, whether or not it succeeds. The new program
        // gets the links in the order they came and then the file: a, b, office.ovpn.
        if (c.answer == alertFirstButtonReturn && c.copyWorks) {
            ASSERT_EQ(started.size(), 1u);
            EXPECT_EQ(started[0].first, moved / "Contents/MacOS/Tamberlyn");
            EXPECT_EQ(started[0].second,
                      (std::vector<std::string>{"tamberlyn://a", "tamberlyn://b", "/tmp/office.ovpn"}));
        } else {
            EXPECT_TRUE(started.empty());
        }
        EXPECT_EQ(fs::exists(bundle), !c.relaunched) << "the old bundle goes only once the copy runs";
    }
    ASSERT_FALSE(host->modalRequests().empty());
    EXPECT_EQ(host->modalRequests()[0].buttons,
              (std::vector<std::string>{"Move to Applications Folder", "Do Not Move"}));
}

} // namespace

namespace {

TEST_F(AppDelegateTest, AWorkerWaitingOnMainGetsThroughWhileALaunchAlertIsUp)
{
    // No helper installed in this root: the launch's helper check asks to install.
    for (const char* name : {"TAMBERLYN_PREFIX", "TAMBERLYN_SYSTEM_DIR", "TAMBERLYN_RUN_DIR"})
        root.setEnvironment(name, (root.path() / name).string());
    std::atomic<bool> workerDone{false};
    std::thread worker;
    host->scriptAlert("Tamberlyn Helper Tool Installation", {.response = alertSecondButtonReturn, .when = [&] {
        if (!worker.joinable())
            worker = std::thread([&] { corvantis::syncOnMain([&] { workerDone = true; }); });
        return workerDone.load();
    }});
    EXPECT_FALSE(delegate->checkHelperInstallation()) << "Quit ends the launch";
    // The worker exists only if the alert came up. Joining a thread that was not started throws,
    // so without this check a missing alert would end the test before its expectations are
    // reported.
    if (worker.joinable()) worker.join();
    EXPECT_TRUE(workerDone);
    ASSERT_EQ(host->modalRequests().size(), 1u);
    EXPECT_EQ(host->modalRequests()[0].title, "Tamberlyn Helper Tool Installation");
    EXPECT_EQ(exits, std::vector<int>{0});
}

} // namespace

namespace {

TEST_F(AppDelegateTest, AConnectionRowTogglesItsConnectionAndOtherRowsDoNothing)
{
    loadLibrary(2);
    // An entry in the order with no connection behind it. Building the menu and choosing its rows
    // must cope with a uid that the manager cannot find.
    manager->connectionOrder.push_back(connectionEntry("gone"));
    delegate->setupStatusMenu();
    drainMain();
    // The two states cover both outcomes: toggling a connected connection asks for a disconnect,
    // while a disconnecting one gets no call. c1 stays connected after its first disconnect, as
    // HeldConnection keeps its state, so the second toggle disconnects again.
    held("c1")->setStateWithReason({VPNGUIConnection::State::connected, std::nullopt});
    held("c2")->setStateWithReason({VPNGUIConnection::State::disconnecting, std::nullopt});
    for (const auto& row : delegate->statusItemMenu->menuItems()) {
        const std::string title = row->titleField() ? row->titleField()->stringValue() : "";
        // Every row that can be chosen except Quit, which would end the test's application.
        if (row->action && title != "Quit Tamberlyn") row->action(*row);
        // A row that is no connection row, handed to connect, does nothing.
        delegate->connect(*row);
    }
    // Chosen once and handed to connect once: two toggles of a connected connection.
    EXPECT_EQ(held("c1")->disconnectReasons(), (std::vector<std::string>{"Manual", "Manual"}));
    EXPECT_TRUE(held("c2")->disconnectReasons().empty()) << "a disconnecting connection is left alone";
}

TEST_F(AppDelegateTest, TheDetailsRowOpensTheWindowMadeEarlyAndItsItemsChooseAConnection)
{
    ASSERT_TRUE(parts->createDetailsWindow);
    // Makes the controller before the menu is set up; its window is built only when the Details
    // row is chosen.
    parts->createDetailsWindow();
    auto details = delegate->detailsWindow;
    ASSERT_TRUE(details);
    EXPECT_FALSE(details->isWindowLoaded()) << "the window is built on first display";
    loadLibrary(2);
    delegate->setupStatusMenu();
    drainMain();
    // c2 is connected before the window opens, so that the selection shown at first cannot be
    // mistaken for simply the first item of the menu.
    held("c2")->setStateWithReason({VPNGUIConnection::State::connected, std::nullopt});
    drainMain();

    for (const auto& row : delegate->statusItemMenu->menuItems())
        if (row->titleField() && row->titleField()->stringValue() == "Details…") row->action(*row);
    drainMain();
    ASSERT_TRUE(details->isWindowLoaded());
    EXPECT_TRUE(details->window()->isVisible());
    // The pop-up uses the very menu the delegate keeps. Items found in detailsWindowMenu below are
    // therefore the ones the window shows.
    EXPECT_EQ(details->connDropDownMenu->menu(), delegate->detailsWindowMenu);
    // The manager's current connection, the connected one, is shown.
    EXPECT_EQ(details->connDropDownMenu->titleOfSelectedItem(), "c2");
    EXPECT_EQ(details->statusField->stringValue(), "Connected");

    auto* item = delegate->detailsWindowMenu->itemWithTitle("c1");
    ASSERT_NE(item, nullptr);
    // Choosing an item changes what the window shows and nothing else: c1 becomes the current
    // connection and is still "Disconnected".
    item->performAction();
    drainMain();
    EXPECT_EQ(details->currentConnection(), held("c1"));
    EXPECT_EQ(details->connDropDownMenu->titleOfSelectedItem(), "c1");
    EXPECT_EQ(details->statusField->stringValue(), "Disconnected");

    // A rename, as the editor's save makes it: the pop-up shows the new name, not the old.
    held("c1")->vpnConfiguration()->setMetaCommand("name", {"c1 in Berlin"});
    // Changing the name in the configuration does not touch the menus. This call carries it to
    // them, and the queue is drained before the titles are read.
    manager->refreshMenuItems(held("c1"));
    drainMain();
    EXPECT_EQ(details->connDropDownMenu->titleOfSelectedItem(), "c1 in Berlin");
    EXPECT_NE(delegate->detailsWindowMenu->itemWithTitle("c1 in Berlin"), nullptr);
    EXPECT_EQ(delegate->detailsWindowMenu->itemWithTitle("c2")->title(), "c2") << "the other item keeps its name";
    MenuObject::setDetailsItemAction(nullptr);
}

} // namespace

namespace {

// The same headless host, except that it reports no support for symbol icons.
class HostWithoutSymbols : public platform::HeadlessWindowHost {
public:
    bool showsSymbolIcons() const override { return false; }
};

TEST_F(AppDelegateTest, FixedRowsCarrySymbolsOnlyWhereTheHostShowsThem)
{
    for (bool symbols : {true, false}) {
        SCOPED_TRACE(symbols);
        std::shared_ptr<platform::HeadlessWindowHost> shown =
            symbols ? host : std::make_shared<HostWithoutSymbols>();
        platform::Application::shared().setHost(shown);
        // The rows are built anew after the host is changed, because the icons are decided while
        // the menu is set up.
        delegate->setupStatusMenu();
        for (const auto& row : {delegate->activeConnectionsMenuItem, delegate->detailsMenuItem, delegate->quitMenuItem})
            EXPECT_EQ(row->iconView() != nullptr, symbols) << row->titleField()->stringValue();
    }
    // Puts the fixture's host back, since the last round left the one without symbols in the
    // shared application.
    platform::Application::shared().setHost(host);
}

} // namespace

namespace {

TEST_F(AppDelegateTest, TheUpdateFeedIsTheBetaOneOnlyWhenAskedForAndBothAreNamed)
{
    const fs::path resources = root.path() / "feeds/Contents/Resources";
    fs::create_directories(resources);
    struct Case {
        const char* name;
        platform::PropertyList::Dictionary info;
        bool beta;
        std::optional<std::string> feed;
    };
    const platform::PropertyList release("https://updates.example/release.xml"), beta("https://updates.example/beta.xml");
    // Both feeds have to be present as text even though one is used. Without a beta feed the beta
    // choice gives nothing instead of the release feed, and a number in place of the release feed
    // spoils the beta answer as well.
    const std::vector<Case> cases = {
        {"release", {{"SUFeedURL", release}, {"SUBetaFeedURL", beta}}, false, "https://updates.example/release.xml"},
        {"beta", {{"SUFeedURL", release}, {"SUBetaFeedURL", beta}}, true, "https://updates.example/beta.xml"},
        {"no beta feed", {{"SUFeedURL", release}}, true, std::nullopt},
        {"no release feed", {{"SUBetaFeedURL", beta}}, false, std::nullopt},
        {"a feed that is no text", {{"SUFeedURL", platform::PropertyList(std::int64_t(7))}, {"SUBetaFeedURL", beta}},
         true, std::nullopt},
    };
    int cleared = 0;
    delegate->clearFeedURLFromUserDefaults = [&] { ++cleared; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = platform::PropertyListSerialization::xmlData(platform::PropertyList(c.info));
        // The temporary stream closes at the end of this statement, so the whole property list is
        // on disk before the main bundle is set again and the feed is read from it.
        std::ofstream(resources / "Info.plist", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        platform::Bundle::setMain(resources);
        user.settings->enableBetaUpdates.setWrappedValue(c.beta);
        EXPECT_EQ(delegate->feedURLString(), c.feed);
    }
    EXPECT_EQ(cleared, int(cases.size())) << "the updater forgets a stored feed before every answer";
    EXPECT_TRUE(TamberlynAppDelegate::supportsGentleScheduledUpdateReminders());
}

TEST_F(AppDelegateTest, AScheduledUpdateGetsABannerAUserCheckTheFrontAndAttentionRemovesTheBanner)
{
    auto center = platform::UserNotificationCenter::makeRecorder();
    platform::UserNotificationCenter::setCurrent(center);
    // The second argument says whether the user started the check. With false a banner is
    // delivered and the application is not brought forward; with true, below, it is the other way
    // round.
    delegate->standardUserDriverWillHandleShowingUpdate("3.2 (5100)", false);
    ASSERT_EQ(center->delivered().size(), 1u);
    EXPECT_EQ(center->delivered()[0].identifier, "UpdateAvailable");
    EXPECT_EQ(center->delivered()[0].content.body, "Version 3.2 (5100) is now available");
    EXPECT_EQ(host->activations(), 0);

    delegate->standardUserDriverWillHandleShowingUpdate("3.2 (5100)", true);
    EXPECT_EQ(center->delivered().size(), 1u) << "no banner for a check the user started";
    EXPECT_EQ(host->activations(), 1);

    // A banner that has nothing to do with updates. It must still be there after the next call,
    // which shows that the removal goes by the identifier "UpdateAvailable" and does not clear
    // everything.
    Notifications::shared()->post("Connected", "Office", "0F2E7C3A-1111-4222-8333-944455556666");
    delegate->standardUserDriverDidReceiveUserAttentionForUpdate();
    ASSERT_EQ(center->delivered().size(), 1u);
    EXPECT_EQ(center->delivered()[0].identifier, "0F2E7C3A-1111-4222-8333-944455556666");
    // The recorder was set as the current center for the process, so it is taken out again before
    // another test runs.
    platform::UserNotificationCenter::setCurrent(nullptr);
}

} // namespace

namespace {

// The notification object is made once per process: each of these runs in one of its own. The
// recorder has a delegate once the object is made.
TEST_F(AppDelegateTest, AFirstRunShowsTheWelcomeWhoseCloseOffersTheImportBeforeTheNotifications)
{
    testsupport::inOwnProcess([&] {
        auto center = platform::UserNotificationCenter::makeRecorder();
        platform::UserNotificationCenter::setCurrent(center);
        user.settings->firstRun.setWrappedValue(true);
        // Off on purpose, so that the first run alone has to bring up the welcome window.
        user.settings->displayWelcome.setWrappedValue(false);
        std::vector<std::pair<bool, bool>> offers; // countOnly, notifications made by then
        parts->importTunnelblickConnections = [&](bool countOnly) {
            // respond() answers false until the notification object has made itself the recorder's
            // delegate. Asking inside the import therefore shows whether the notifications were
            // already set up at that moment.
            offers.emplace_back(countOnly, center->respond("probe", "probe"));
            // One connection to import, so the counting call leads on to the real import. With the
            // pair for each call this gives {true, false} and then {false, false}.
            return std::int64_t{1};
        };
        delegate->showWelcomeOrSetUpNotifications();
        ASSERT_TRUE(delegate->welcomeWindow);
        EXPECT_TRUE(delegate->welcomeWindow->window()->isVisible());
        EXPECT_TRUE(offers.empty());
        EXPECT_FALSE(center->respond("probe", "probe")) << "the notifications wait for the window to close";

        delegate->welcomeWindow->closeButton->performClick();
        EXPECT_EQ(offers, (std::vector<std::pair<bool, bool>>{{true, false}, {false, false}}));
        EXPECT_TRUE(user.settings->offeredToImportApps.wrappedValue());
        EXPECT_TRUE(center->respond("probe", "probe"));
    });
}

TEST_F(AppDelegateTest, WithoutTheWelcomeTheNotificationsAreSetUpAtOnceAndDisplayWelcomeShowsItAnyway)
{
    testsupport::inOwnProcess([&] {
        auto center = platform::UserNotificationCenter::makeRecorder();
        platform::UserNotificationCenter::setCurrent(center);
        user.settings->firstRun.setWrappedValue(false);
        user.settings->displayWelcome.setWrappedValue(false);
        delegate->showWelcomeOrSetUpNotifications();
        EXPECT_FALSE(delegate->welcomeWindow);
        EXPECT_TRUE(center->respond("probe", "probe"));

        // The same delegate is asked again in the same process, with firstRun still false, so the
        // window can come only from this setting. The notifications being set up already does not
        // stop it.
        user.settings->displayWelcome.setWrappedValue(true);
        delegate->showWelcomeOrSetUpNotifications();
        ASSERT_TRUE(delegate->welcomeWindow);
        EXPECT_TRUE(delegate->welcomeWindow->window()->isVisible());
    });
}

} // namespace
