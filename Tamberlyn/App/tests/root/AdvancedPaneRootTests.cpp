// The settings window's Advanced pane in the build's application on the headless host against
// the real helper in a test root: with every right granted, enabling unsafe commands reaches
// the helper's settings file and the next showing reads it back; with the right refused, no
// change is made and the box stays off.
#include "tests/support/app/AppRootSupport.hpp"
#include "platform/foundation/PropertyListSerialization.hpp"

#include <algorithm>

using namespace approot;

namespace {

constexpr const char* unsafeBox = "Allow unsafe OpenVPN commands to be used";
const std::optional<std::vector<std::string>> ok{std::vector<std::string>{"OK"}};

class AdvancedPaneRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    }
    fs::path program() const { return bundle / "Contents/MacOS/Tamberlyn"; }
    std::vector<pid_t> helpers() const { return runningHelpers(root); }
    std::string tree() const
    {
        std::string text;
        for (const auto& line : root.control("tree Settings").value_or(std::vector<std::string>{})) text += line + "\n";
        return text;
    }
    // The box's state as the Settings window shows it, waiting a while for the pane.
    std::string boxState() const
    {
        const std::string prefix = "title=\"" + std::string(unsafeBox) + "\" state=";
        for (int i = 0; i < 50; ++i) {
            const std::string text = tree();
            if (auto at = text.find(prefix); at != std::string::npos)
                return text.compare(at + prefix.size(), 2, "on") == 0 ? "on" : "off";
            std::this_thread::sleep_for(100ms);
        }
        return "missing";
    }
    std::optional<bool> storedSetting() const
    {
        auto stored = platform::PropertyListSerialization::readFile(root.root() / "system/TamberlynTools.plist");
        const auto* settings = stored.asDictionary();
        if (!settings) return std::nullopt;
        auto value = settings->find("AllowUnsafeCommands");
        return value == settings->end() ? std::nullopt : value->second.asBool();
    }
    // Opens the settings on the Advanced pane, answers the confirmation with Enable and clicks the box.
    void enableFromTheAdvancedPane(Child& app)
    {
        ASSERT_TRUE(root.rowsOnceLaunched()) << app.pid();
        ASSERT_EQ(root.control("choose Settings…"), ok);
        ASSERT_EQ(root.control("press Settings\tAdvanced"), ok);
        EXPECT_EQ(boxState(), "off");
        ASSERT_EQ(root.control("alert Enable unsafe OpenVPN commands?\t1"), ok);
        ASSERT_EQ(root.control(std::string("press Settings\t") + unsafeBox), ok);
    }
    void quit(Child& app) const
    {
        EXPECT_EQ(root.control("choose Quit Tamberlyn"), ok);
        EXPECT_EQ(app.waitFor(20s), 0);
    }

    AppRoot root;
    fs::path bundle;
};

TEST_F(AdvancedPaneRoot, EnablingWithTheRightGrantedReachesTheHelpersSettingsAndIsReadBack)
{
    // Installed, then ended: the application starts it again with the granting environment.
    root.installHelperOf("809");
    for (pid_t pid : helpers()) ::kill(pid, SIGKILL);
    for (int i = 0; i < 100 && !helpers().empty(); ++i) std::this_thread::sleep_for(20ms);
    bundle = root.bundle("app", "809");
    auto environment = root.appEnvironment();
    environment["TAMBERLYN_TEST_GRANT_RIGHTS"] = "1";
    Child app({program().string()}, environment);
    enableFromTheAdvancedPane(app);
    EXPECT_EQ(boxState(), "on");
    EXPECT_EQ(storedSetting(), std::optional<bool>(true));
    ASSERT_EQ(root.control("press Settings\tGeneral"), ok);
    ASSERT_EQ(root.control("press Settings\tAdvanced"), ok);
    EXPECT_EQ(boxState(), "on");
    quit(app);
}

TEST_F(AdvancedPaneRoot, WithTheRightRefusedNothingChangesAndTheBoxStaysOff)
{
    root.installHelperOf("809");
    bundle = root.bundle("app", "809");
    Child app({program().string()}, root.appEnvironment());
    enableFromTheAdvancedPane(app);
    EXPECT_EQ(boxState(), "off");
    EXPECT_NE(storedSetting(), std::optional<bool>(true));
    quit(app);
}

} // namespace
