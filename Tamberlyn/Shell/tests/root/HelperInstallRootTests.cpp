// The application installs, upgrades and reaches the real helper built for tests, in a test
// root: the install mode, the helper's self-update started by a newer bundle's launch, and the
// secure-setting mode as root and as a user polkit turns down.
#include "tests/support/app/AppRootSupport.hpp"

#include "platform/launch/HelperInstaller.hpp"
#include "platform/launch/ServiceManagement.hpp"

using namespace helperroot;
using namespace approot;
using namespace std::chrono_literals;
using platform::PropertyList;

namespace {

// Every line the program writes until it ends.
std::vector<std::string> linesUntilExit(Child& program, std::chrono::seconds limit, std::optional<int>& status)
{
    std::vector<std::string> lines;
    // One deadline covers the whole run. Each read gets just the time that is left, so a program
    // that keeps printing cannot extend the limit line by line.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto line = program.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
        // No line means the output ended or the time ran out. The two are not told apart here; the
        // caller sees the difference in the exit status.
        if (!line) break;
        lines.push_back(*line);
    }
    // Up to five more seconds are given for the exit itself. A program still running then leaves
    // the status empty, which fails a comparison with 0.
    status = program.waitFor(5s);
    return lines;
}

// Matches whole lines, so a longer line that merely contains the wanted text does not count.
bool contains(const std::vector<std::string>& lines, const std::string& wanted)
{
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

// Compared after parsing on both sides, so spacing and key order are free to differ.
const char* pong = R"({"output":"pong","status":"OK"})";

} // namespace

TEST(HelperInstall, InstallModeInstallsTheHelperWhichThenAnswers)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    AppRoot root;
    const fs::path bundle = root.bundle("app", "809");
    Child app({(bundle / "Contents/MacOS/Tamberlyn").string(), "-installHelperTool", "YES"}, root.environment());
    std::optional<int> status;
    const auto lines = linesUntilExit(app, 30s, status);
    EXPECT_EQ(status, 0);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "Installing Helper Tool") << ::testing::PrintToString(lines);

    EXPECT_TRUE(fs::exists(root.helperPath()));
    struct stat info {};
    ASSERT_EQ(::stat(root.helperPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    // The mask drops the file type bits but keeps the setuid, setgid and sticky bits, so the check
    // also fails if one of those is set.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    std::ifstream unit(root.root() / "tools/systemd" / (std::string(label) + ".service"));
    const std::string unitText((std::istreambuf_iterator<char>(unit)), std::istreambuf_iterator<char>());
    // The unit must start the helper at its path inside the test root with no further arguments.
    EXPECT_EQ(platform::execStartArguments(unitText), std::vector<std::string>{root.helperPath().string()})
        << "the units are the test root's";
    EXPECT_TRUE(root.waitForSocket()) << "the installer started the helper";
    auto answer = root.ping();
    ASSERT_TRUE(answer);
    EXPECT_EQ(parseJSON(*answer), parseJSON(pong)) << *answer;
}

// Starts from an installed 809 and launches a bundle carrying 810, so the helper is older than the
// application and the launch has to upgrade it before going on.
TEST(HelperInstall, ANewerBundlesLaunchHasTheHelperReplaceItself)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    AppRoot root;
    root.installHelperOf("809");
    const fs::path bundle = root.bundle("newer", "810");
    Child app({(bundle / "Contents/MacOS/Tamberlyn").string()}, root.appEnvironment());
    // The launch goes on to its menu once the helper is current; its Quit row ends it.
    ASSERT_TRUE(root.rowsOnceLaunched());
    // Without this the application would stay in its menu and the wait below would run to its
    // limit.
    EXPECT_EQ(root.control("choose Quit Tamberlyn"), std::optional(std::vector<std::string>{"OK"}));
    std::optional<int> status;
    const auto lines = linesUntilExit(app, 50s, status);
    EXPECT_EQ(status, 0) << ::testing::PrintToString(lines);
    EXPECT_TRUE(contains(lines, "Upgrading helper...")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(contains(lines, "Helper was automatically updated successfully.")) << ::testing::PrintToString(lines);
    // The manual route could also end with a working 810 helper, so its message must be absent to
    // show that the helper replaced itself.
    EXPECT_FALSE(contains(lines, "Attempting manual upgrade of helper...")) << ::testing::PrintToString(lines);

    auto answer = root.ping();
    ASSERT_TRUE(answer && *answer != "NONE");
    EXPECT_EQ(parseJSON(*answer), parseJSON(pong));
    // An answer to the ping alone could come from the old helper; the version in the signature
    // beside the installed file tells which one is in place.
    const auto signature = platform::CodeSignature::readFile(platform::CodeSignature::pathFor(root.helperPath()));
    EXPECT_EQ(signature.version, "810") << "the bundle's helper is the installed one";
    auto copies = [&] {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(root.root() / "tmp"))
            if (entry.path().filename().string().starts_with("update.")) found.push_back(entry.path().string());
        return found;
    };
    // The copy is removed some time after the application has ended, so this polls up to 100 times
    // at 50 ms, about five seconds, and stops as soon as no copy is left.
    for (int i = 0; i < 100 && !copies().empty(); ++i) std::this_thread::sleep_for(50ms);
    // Comparing the list, not just its size, prints the leftover paths on failure.
    EXPECT_EQ(copies(), std::vector<std::string>{}) << "the updater's bundle copy removed itself";
}

// Both cases share one root and their order matters. The first, as root, sets the value to true;
// the second, as an ordinary user, asks for "NO" and must leave that true in place.
TEST(HelperInstall, SettingModeAsRootAndAsAUserPolkitRefuses)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    AppRoot root;
    root.installHelperOf("809");
    const fs::path bundle = root.bundle("app", "809");
    const fs::path settings = root.root() / "system/TamberlynTools.plist";
    struct Case {
        const char* name;
        Identity identity;
        const char* value;
        int status;
        const char* line;
        bool changed;
    };
    for (const auto& c : {Case{"root needs no authorization", Identity{0, 0}, "YES", 0, "The setting was changed successfully", true},
                          Case{"user without the right", Identity{nobody, nobody}, "NO", 1, "Changing the setting failed", false}}) {
        Child app({(bundle / "Contents/MacOS/Tamberlyn").string(), "-setSecureGlobalSetting", "YES", "-setting",
                   "AllowUnsafeCommands", "-value", c.value},
                  root.environment(), c.identity);
        std::optional<int> status;
        const auto lines = linesUntilExit(app, 30s, status);
        EXPECT_EQ(status, c.status) << c.name << ": " << ::testing::PrintToString(lines);
        // The whole output is compared, so an extra line such as a warning fails the case too.
        EXPECT_EQ(lines, std::vector<std::string>{c.line}) << c.name;
        ASSERT_TRUE(fs::exists(settings)) << c.name;
        const auto stored = platform::PropertyListSerialization::readFile(settings);
        const auto* value = stored.find("AllowUnsafeCommands");
        ASSERT_TRUE(value && value->isBool()) << c.name;
        // True is expected in both cases: in the first because it was just written, in the second
        // because the refused change to false had no effect.
        EXPECT_EQ(*value->asBool(), true) << c.name << (c.changed ? ": set" : ": left as it was");
    }
}

// The check runs in both directions, and each case breaks one of them: the application's
// requirement on the helper, then the helper's requirement on the application.
TEST(HelperInstall, TheInstallerRefusesAHelperOrAnApplicationThatFailsItsRequirement)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    struct Case {
        const char* name;
        bool strangerSignsHelper;
        const char* appIdentifier;
        const char* reason;
    };
    for (const auto& c : {Case{"helper signed by an unknown key", true, "com.tamberlynvpn.Tamberlyn",
                               "the helper fails the application's requirement"},
                          Case{"application the helper does not admit", false, "com.corvantis.Impostor",
                               "the helper does not admit the calling application"}}) {
        // A new root for each case, so the checks below that nothing was installed start from a
        // root without a helper.
        AppRoot root;
        const fs::path bundle = root.bundle("app", "809");
        const fs::path helper = bundle / "Contents/Library/LaunchServices" / label;
        const auto builtInfo = platform::PropertyListSerialization::readFile(bundle / "Contents/Info.plist");
        // Signing again with a newly generated key keeps the label, team and version as expected.
        // The key is then the one thing left that can fail the requirement.
        if (c.strangerSignsHelper) {
            const auto stranger = platform::SigningKey::generate();
            platform::CodeSignature::sign(helper, stranger, label, team, {{"CFBundleVersion", PropertyList("809")}});
        }
        // The application is signed in both cases, under the identifier of the case. With the
        // stranger's helper it is the regular identifier, so the refusal there comes from the
        // helper's signature.
        root.signedCopy(fs::path(TAMBERLYN_APP_BUNDLE) / "Contents/MacOS/Tamberlyn", bundle / "Contents/MacOS/Tamberlyn",
                        c.appIdentifier, team,
                        *builtInfo.asDictionary());
        Child app({(bundle / "Contents/MacOS/Tamberlyn").string(), "-installHelperTool", "YES"}, root.environment());
        std::optional<int> status;
        const auto lines = linesUntilExit(app, 30s, status);
        // The exit status cannot show the failure, so the second output line and the state of the
        // file system have to.
        EXPECT_EQ(status, 0) << c.name << ": the mode ends with 0 whatever the outcome";
        ASSERT_EQ(lines.size(), 2u) << c.name << ": " << ::testing::PrintToString(lines);
        EXPECT_EQ(lines[0], "Installing Helper Tool");
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test and any detail after the reason is ignored.
        EXPECT_EQ(lines[1].rfind(std::string("SMJobBless() error ") + c.reason, 0), 0u) << c.name << ": " << lines[1];
        EXPECT_FALSE(fs::exists(root.helperPath())) << c.name;
        // A refused installation must leave no trace: no helper, no staged files or units in the
        // tools directory, and no socket that a client could connect to.
        EXPECT_TRUE(fs::is_empty(root.root() / "tools")) << c.name << ": nothing staged is left";
        EXPECT_FALSE(fs::exists(root.socketPath())) << c.name;
    }
}
