// The whole launch of the build's application on the headless host against the real helper in
// a test root: the status menu's rows, links and files sent by second starts while it
// launches, and the end when the helper goes away.
#include "tests/support/app/AppRootSupport.hpp"
#include "platform/ipc/SocketHolders.hpp"

#include <algorithm>

using namespace approot;

namespace {

// Lines the program writes until one equals `wanted` (that one included), or the time is up.
std::vector<std::string> linesUntil(Child& program, const std::string& wanted, std::chrono::seconds limit)
{
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto line = program.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
        if (!line) break;
        lines.push_back(*line);
        if (*line == wanted) break;
    }
    return lines;
}

class LaunchRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        root.installHelperOf("809");
        bundle = root.bundle("app", "809");
    }
    fs::path program() const { return bundle / "Contents/MacOS/Tamberlyn"; }

    std::vector<pid_t> helpers() const { return runningHelpers(root); }

    // Whether a socket of the process is connected to one the helper holds.
    bool connectedToHelper(pid_t pid) const
    {
        const auto helper = helpers();
        for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
            std::error_code unreadable;
            auto inode = platform::socketInodeFromLink(fs::read_symlink(entry.path(), unreadable).string());
            auto peer = inode ? platform::unixPeerOf(*inode) : std::nullopt;
            auto holders = peer ? platform::socketHolders(*peer) : std::nullopt;
            if (holders && std::any_of(holders->begin(), holders->end(), [&](pid_t holder) {
                    return std::find(helper.begin(), helper.end(), holder) != helper.end();
                }))
                return true;
        }
        return false;
    }

    AppRoot root;
    fs::path bundle;
};

TEST_F(LaunchRoot, RowsInTheirOrderThenLinksAndFilesInArrivalOrderThenQuit)
{
    // Two custom items, a broken one, and an icon set that is not there.
    for (const char* item : {"Zeta.tamberlynmenuitem", "Alpha.tamberlynmenuitem", "Broken.tamberlynmenuitem"}) {
        const fs::path folder = root.root() / "home/MenuItems" / item;
        fs::create_directories(folder);
        if (std::string(item) != "Broken.tamberlynmenuitem") std::ofstream(folder / "action.scpt") << "beep\n";
    }
    // What the first start is handed waits for the launch: links after the menu in their
    // order, the file imported once the manager has started.
    const fs::path office = root.root() / "office.ovpn";
    std::ofstream(office) << "client\nremote office.example.com 1194\n";
    Child app({program().string(), "tamberlyn://first", office.string(), "tamberlyn://later"}, root.appEnvironment());
    for (int i = 0; i < 200 && !fs::exists(root.root() / "xdg/tamberlyn/control.socket"); ++i)
        std::this_thread::sleep_for(50ms);
    // A second start hands its link over and ends at once.
    {
        Child link({program().string(), "tamberlyn://second"}, root.appEnvironment());
        EXPECT_EQ(link.waitFor(20s), 0);
    }
    auto rows = root.rowsOnceLaunched();
    ASSERT_TRUE(rows);
    // The opened file was imported at the launch's end: its connection has the first row.
    EXPECT_EQ(*rows, (std::vector<std::string>{"office", "-", "0 Active Connections (off)", "-", "Alpha", "Zeta", "-",
                                               "Details…", "Settings…", "-", "Quit Tamberlyn"}));
    EXPECT_TRUE(fs::exists(root.root() / "home/OpenVPN/1/config.conf"));
    // The status menu's view tree, as the tests read it.
    auto tree = root.control("tree");
    ASSERT_TRUE(tree && !tree->empty());
    EXPECT_NE(tree->front().find("TamberlynMenu"), std::string::npos) << tree->front();
    EXPECT_EQ(root.control("tree No Such Window"), std::optional(std::vector<std::string>{"NONE"}));

    std::vector<std::string> handed;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (handed.size() < 3 && std::chrono::steady_clock::now() < deadline) {
        auto line = app.readLine(5s);
        if (!line) break;
        if (line->starts_with("Link received: ")) handed.push_back(*line);
    }
    std::vector<std::string> launchOnes;
    for (const auto& line : handed)
        if (line != "Link received: tamberlyn://second") launchOnes.push_back(line);
    EXPECT_EQ(launchOnes, (std::vector<std::string>{"Link received: tamberlyn://first", "Link received: tamberlyn://later"}));
    EXPECT_EQ(std::count(handed.begin(), handed.end(), "Link received: tamberlyn://second"), 1)
        << ::testing::PrintToString(handed);

    EXPECT_EQ(root.control("choose Quit Tamberlyn"), std::optional(std::vector<std::string>{"OK"}));
    EXPECT_EQ(app.waitFor(20s), 0);
    EXPECT_FALSE(fs::exists(root.root() / "xdg/tamberlyn/control.socket")) << "the socket goes with the application";
}

TEST_F(LaunchRoot, TheHelperGoingAwayEndsTheApplicationAfterItsAlert)
{
    Child app({program().string()}, root.appEnvironment());
    ASSERT_TRUE(root.rowsOnceLaunched());
    // The helper is nobody's child here: it is ended by the pid of the process running it.
    const auto running = helpers();
    ASSERT_FALSE(running.empty());
    for (pid_t pid : running) ::kill(pid, SIGKILL);
    EXPECT_EQ(app.waitFor(20s), 0) << "the helper-lost alert's Quit ends the application";
}

} // namespace

// A variable that would load code into the application (the helper refuses a peer started with
// one) makes it start again in place without it, and the helper then serves it.
TEST_F(LaunchRoot, AStartWithCodeLoadingVariablesRestartsWithoutThemAndIsServed)
{
    auto environment = root.appEnvironment();
    environment["GTK_MODULES"] = "gail:atk-bridge";
    environment["GIO_EXTRA_MODULES"] = (root.root() / "modules").string();
    Child app({program().string()}, environment);
    ASSERT_TRUE(root.rowsOnceLaunched());
    std::ifstream in("/proc/" + std::to_string(app.pid()) + "/environ", std::ios::binary);
    const std::string started((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(started.find("GTK_MODULES="), std::string::npos);
    EXPECT_EQ(started.find("GIO_EXTRA_MODULES="), std::string::npos);
    EXPECT_NE(started.find("TAMBERLYN_UI_HOST=headless"), std::string::npos) << "the rest is kept";
    // A refused start would be turned away again at each of its attempts.
    for (int sample = 0; sample < 3; ++sample) {
        EXPECT_TRUE(connectedToHelper(app.pid())) << "sample " << sample;
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_EQ(root.control("choose Quit Tamberlyn"), std::optional(std::vector<std::string>{"OK"}));
    EXPECT_EQ(app.waitFor(20s), 0);
}
