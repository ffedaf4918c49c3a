// The launch's own windows in the build's application on the headless host against the real
// helper in a test root: the report of an application that crashed, offered at its next launch
// before the status menu; a damaged report; the helper's report, offered unless an older helper
// wrote it; the welcome window of the first run.
#include "tests/support/app/AppRootSupport.hpp"

#include <algorithm>

using namespace approot;

namespace {

constexpr const char* crashWindow = "Tamberlyn Crash Report";
constexpr const char* reportSheet = "Crash Report Text";
constexpr const char* welcomeWindow = "Welcome to Tamberlyn";

class LaunchWindowsRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    }
    fs::path program() const { return bundle / "Contents/MacOS/Tamberlyn"; }

    std::vector<std::string> windows() const
    {
        auto lines = root.control("windows").value_or(std::vector<std::string>{});
        if (!lines.empty() && lines.back().empty()) lines.pop_back();
        return lines;
    }
    bool windowShown(const std::string& title) const
    {
        const auto shown = windows();
        return std::find(shown.begin(), shown.end(), title) != shown.end();
    }
    bool waitForWindow(const std::string& title, std::chrono::seconds limit = 40s) const
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (windowShown(title)) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    // The view tree of a window as one text.
    std::string tree(const std::string& title) const
    {
        std::string text;
        for (const auto& line : root.control("tree " + title).value_or(std::vector<std::string>{})) text += line + "\n";
        return text;
    }
    std::optional<std::vector<std::string>> press(const std::string& window, const std::string& button) const
    {
        return root.control("press " + window + "\t" + button);
    }
    // The report the crash window offers, read from its sheet; the window is cancelled after.
    std::string offeredReportThenCancel() const
    {
        EXPECT_EQ(press(crashWindow, "View Report…"), std::optional(std::vector<std::string>{"OK"}));
        const std::string text = tree(reportSheet);
        EXPECT_EQ(press(reportSheet, "Close"), std::optional(std::vector<std::string>{"OK"}));
        EXPECT_EQ(press(crashWindow, "Cancel"), std::optional(std::vector<std::string>{"OK"}));
        return text;
    }
    void quit(Child& app) const
    {
        EXPECT_EQ(root.control("choose Quit Tamberlyn"), std::optional(std::vector<std::string>{"OK"}));
        EXPECT_EQ(app.waitFor(20s), 0);
    }
    std::vector<fs::path> pendingReports(const fs::path& folder) const
    {
        std::vector<fs::path> found;
        std::error_code none;
        for (const auto& entry : fs::directory_iterator(folder, none))
            if (entry.path().extension() == ".crashreport") found.push_back(entry.path());
        return found;
    }
    std::vector<fs::path> pendingReports() const { return pendingReports(root.root() / "home/CrashReports"); }
    std::vector<fs::path> pendingHelperReports() const
    {
        return pendingReports(root.root() / "tmp/com.corvantis.Tamberlyn.helper.reports");
    }
    std::vector<pid_t> helpers() const { return runningHelpers(root); }
    // A helper of that version that crashed, then the application carrying helper 809: the report
    // the launch offered, empty when it offered none.
    std::string helperReportOfferedAfterACrashOf(const std::string& version)
    {
        root.installHelperOf(version);
        const auto running = helpers();
        EXPECT_FALSE(running.empty());
        for (pid_t pid : running) ::kill(pid, SIGSEGV);
        for (pid_t pid : running)
            for (int i = 0; i < 250 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
        EXPECT_EQ(pendingHelperReports().size(), 1u) << "the helper's capture wrote the crash";
        bundle = root.bundle("app", "809");
        Child app({program().string()}, root.appEnvironment());
        std::string report;
        // Either the window comes, or the menu without it.
        const auto deadline = std::chrono::steady_clock::now() + 40s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (windowShown(crashWindow)) {
                report = offeredReportThenCancel();
                break;
            }
            auto rows = root.control("rows");
            if (rows && !rows->empty() && rows->front() != "NONE") break;
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_TRUE(root.rowsOnceLaunched());
        EXPECT_FALSE(windowShown(crashWindow));
        EXPECT_TRUE(pendingHelperReports().empty()) << "the helper was asked for its report";
        quit(app);
        return report;
    }

    AppRoot root;
    fs::path bundle;
};

TEST_F(LaunchWindowsRoot, ACrashedApplicationsReportIsOfferedBeforeTheMenuWithTheNewestSystemLogThenNeverAgain)
{
    root.installHelperOf("809");
    bundle = root.bundle("app", "809");
    pid_t crashed = 0;
    {
        Child app({program().string()}, root.appEnvironment());
        ASSERT_TRUE(root.rowsOnceLaunched());
        crashed = app.pid();
        ::kill(app.pid(), SIGSEGV);
        EXPECT_EQ(app.waitFor(20s), -1);
    }
    ASSERT_EQ(pendingReports().size(), 1u) << "the capture wrote the crash";
    EXPECT_EQ(fs::status(root.root() / "home/CrashReports").permissions() & fs::perms::all, fs::perms::owner_all);

    // The user's system logs: two of ours (the later one wins), a later one of another program.
    const fs::path logs = root.root() / "home/DiagnosticReports";
    fs::create_directories(logs);
    std::ofstream(logs / "Tamberlyn_2026-12-26-100000_host.crash") << "older log of ours\n";
    std::this_thread::sleep_for(30ms);
    std::ofstream(logs / "Tamberlyn_2026-12-27-100000_host.crash")
        << "newer log of ours\nThread 0 Crashed\nBinary Images:\n0x1000 - 0x2000 libsecret\n";
    std::this_thread::sleep_for(30ms);
    std::ofstream(logs / "Other_2026-12-27-110000_host.crash") << "log of another program\n";

    {
        Child app({program().string()}, root.appEnvironment());
        ASSERT_TRUE(waitForWindow(crashWindow));
        EXPECT_EQ(root.control("tree"), std::optional(std::vector<std::string>{"NONE"})) << "no status menu yet";
        EXPECT_EQ(root.control("rows"), std::optional(std::vector<std::string>{"NONE"}));
        const std::string report = offeredReportThenCancel();
        EXPECT_NE(report.find("Tamberlyn [" + std::to_string(crashed) + "]"), std::string::npos) << report;
        EXPECT_NE(report.find("SIGSEGV"), std::string::npos) << report;
        EXPECT_NE(report.find("newer log of ours"), std::string::npos) << report;
        EXPECT_NE(report.find("Thread 0 Crashed"), std::string::npos) << report;
        EXPECT_EQ(report.find("Binary Images"), std::string::npos) << report;
        EXPECT_EQ(report.find("older log of ours"), std::string::npos) << report;
        EXPECT_EQ(report.find("another program"), std::string::npos) << report;
        ASSERT_TRUE(root.rowsOnceLaunched()) << "after Cancel the launch goes on";
        EXPECT_TRUE(pendingReports().empty()) << "purged once its window closed";
        quit(app);
    }
    Child app({program().string()}, root.appEnvironment());
    ASSERT_TRUE(root.rowsOnceLaunched());
    EXPECT_FALSE(windowShown(crashWindow));
    quit(app);
}

TEST_F(LaunchWindowsRoot, ADamagedReportIsPurgedWithoutAWindow)
{
    root.installHelperOf("809");
    bundle = root.bundle("app", "809");
    fs::create_directories(root.root() / "home/CrashReports");
    std::ofstream(root.root() / "home/CrashReports/crash-77.crashreport") << "TamberlynCrashReport 1\nprocess Tambe";
    Child app({program().string()}, root.appEnvironment());
    bool said = false;
    for (int i = 0; i < 200 && !said; ++i) {
        auto line = app.readLine(30s);
        if (!line) break;
        said = line->starts_with("Could not load crash report: ");
    }
    EXPECT_TRUE(said);
    ASSERT_TRUE(root.rowsOnceLaunched());
    EXPECT_FALSE(windowShown(crashWindow));
    EXPECT_TRUE(pendingReports().empty());
    quit(app);
}

TEST_F(LaunchWindowsRoot, TheReportOfAnOlderHelperThanTheBundlesIsNotOffered)
{
    EXPECT_EQ(helperReportOfferedAfterACrashOf("800"), "");
}

TEST_F(LaunchWindowsRoot, TheReportOfANewerHelperIsOfferedNamingBothVersions)
{
    const std::string report = helperReportOfferedAfterACrashOf("810");
    auto info = *platform::PropertyListSerialization::readFile(fs::path(TAMBERLYN_APP_BUNDLE) / "Contents/Info.plist")
                     .asDictionary();
    const std::string application =
        *info["CFBundleShortVersionString"].asString() + " (" + *info["CFBundleVersion"].asString() + ")";
    // The tree shows line breaks as "\n".
    EXPECT_NE(report.find("Version:         " + application + "\\nVersion (Helper):         810"), std::string::npos)
        << report;
    EXPECT_NE(report.find("TamberlynHelper"), std::string::npos) << report;
}

TEST_F(LaunchWindowsRoot, TheFirstRunsWelcomeIsClosedByItsButtonAndTheNextLaunchShowsNone)
{
    root.installHelperOf("809");
    bundle = root.bundle("app", "809");
    {
        Child app({program().string()}, root.appEnvironment());
        ASSERT_TRUE(root.rowsOnceLaunched());
        ASSERT_TRUE(waitForWindow(welcomeWindow));
        EXPECT_EQ(press(welcomeWindow, "Close"), std::optional(std::vector<std::string>{"OK"}));
        EXPECT_FALSE(windowShown(welcomeWindow));
        quit(app);
    }
    std::optional<platform::PropertyList> defaults;
    for (const auto& entry : fs::recursive_directory_iterator(root.root() / "home"))
        if (entry.path().filename() == "com.tamberlynvpn.Tamberlyn.plist")
            defaults = platform::PropertyListSerialization::readFile(entry.path());
    ASSERT_TRUE(defaults && defaults->asDictionary());
    auto values = *defaults->asDictionary();
    EXPECT_EQ(values["OfferedToImportApps"].asBool(), std::optional<bool>(true));
    EXPECT_EQ(values["FirstRun"].asBool(), std::optional<bool>(false));

    Child app({program().string()}, root.appEnvironment());
    ASSERT_TRUE(root.rowsOnceLaunched());
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(windowShown(welcomeWindow));
    quit(app);
}

} // namespace
