/*
 * Checks where Application puts its folders, how createUserFolders makes or repairs them, and how
 * the versions and the main bundle are found. The folder tests point the environment variables for
 * the path roots into a TemporaryRoot before they call Application. The bundle tests change the
 * process-wide main bundle, so they create a MainBundleGuard first.
 */
#include "Tamberlyn/Shell/Application.hpp"
#include "Tamberlyn/Shell/MainBundle.hpp"

#include "tests/support/app/ShellTestSupport.hpp"

#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/PropertyListSerialization.hpp"

#include <fstream>

using namespace shelltest;
using platform::PropertyList;
using tamberlyn::Application;

TEST(Application, FoldersFollowThePathRoots)
{
    TemporaryRoot root;
    root.setEnvironment("TAMBERLYN_HOME", (root.path() / "home").string());
    root.setEnvironment("TAMBERLYN_SYSTEM_DIR", (root.path() / "system").string());
    EXPECT_EQ(Application::userSupportFolder(), root.path() / "home");
    EXPECT_EQ(Application::systemSupportFolder(), root.path() / "system");
    EXPECT_EQ(Application::managedConnectionsFolder(), root.path() / "system.Managed");
    // Simply appending the suffix to this text would give "system/.Managed", a folder within the
    // system folder rather than beside it.
    root.setEnvironment("TAMBERLYN_SYSTEM_DIR", (root.path() / "system").string() + "/");
    EXPECT_EQ(Application::managedConnectionsFolder(), root.path() / "system.Managed")
        << "a trailing separator must not put the folder inside the system folder";
    EXPECT_TRUE(fs::is_empty(root.path())) << "computing the folders touches nothing";
}

TEST(Application, CreateUserFoldersReplacesWhatIsNotAFolder)
{
    struct Case {
        const char* name;
        bool supportIsFile;
        bool connectionsIsFile;
    };
    for (const auto& c : {Case{"nothing there", false, false}, Case{"a file where the support folder goes", true, false},
                          Case{"a file where the connections folder goes", false, true}}) {
        TemporaryRoot root;
        const fs::path support = root.path() / "Application Support/Tamberlyn";
        root.setEnvironment("TAMBERLYN_HOME", support.string());
        // Only the parent is made, so the first case needs both the support folder and "OpenVPN"
        // inside it to be created.
        fs::create_directories(support.parent_path());
        if (c.supportIsFile) std::ofstream(support) << "file";
        if (c.connectionsIsFile) {
            // The support folder has to be real here, or the file in the way of "OpenVPN" could
            // not be written.
            fs::create_directories(support);
            std::ofstream(support / "OpenVPN") << "file";
        }
        Application::createUserFolders();
        EXPECT_TRUE(fs::is_directory(support)) << c.name;
        EXPECT_TRUE(fs::is_directory(support / "OpenVPN")) << c.name;
    }
}

// The counterpart of the replacing test: only a non-folder may be replaced, so a configuration
// inside an existing folder must come through unchanged.
TEST(Application, CreateUserFoldersKeepsExistingFoldersAndTheirContents)
{
    TemporaryRoot root;
    root.setEnvironment("TAMBERLYN_HOME", (root.path() / "home").string());
    fs::create_directories(root.path() / "home/OpenVPN/connection");
    std::ofstream(root.path() / "home/OpenVPN/connection/config.conf") << "client\n";
    Application::createUserFolders();
    std::ifstream in(root.path() / "home/OpenVPN/connection/config.conf");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "client\n");
}

TEST(Application, VersionsComeFromTheMainBundleWithFallbacks)
{
    MainBundleGuard guard;
    TemporaryRoot root;
    struct Case {
        const char* name;
        PropertyList::Dictionary info;
        std::string shortVersion;
        std::string bundleVersion;
    };
    // The last case shows that a number is not turned into text: 6 and 1801 stored as integers
    // give the same fallbacks, "1.0" and "1", as missing keys.
    const std::vector<Case> cases{
        {"both present", {{"CFBundleShortVersionString", PropertyList("6.2")}, {"CFBundleVersion", PropertyList("1801")}},
         "6.2", "1801"},
        {"both missing", {}, "1.0", "1"},
        {"stored as numbers",
         {{"CFBundleShortVersionString", PropertyList(std::int64_t{6})}, {"CFBundleVersion", PropertyList(std::int64_t{1801})}},
         "1.0", "1"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path resources = root.path() / std::to_string(n++);
        writeInfo(resources / "Info.plist", c.info);
        // The main bundle changes on each pass within one process, so versions remembered from the
        // first case would fail the second.
        platform::Bundle::setMain(resources);
        EXPECT_EQ(Application::shortVersion(), c.shortVersion) << c.name;
        EXPECT_EQ(Application::bundleVersion(), c.bundleVersion) << c.name;
    }
}

TEST(MainBundle, OnlyAnExecutableInContentsMacOSSetsTheBundle)
{
    MainBundleGuard guard;
    TemporaryRoot root;
    const fs::path contents = root.path() / "Tamberlyn.app/Contents";
    writeInfo(contents / "Info.plist", {{"CFBundleIdentifier", PropertyList("com.tamberlynvpn.Tamberlyn")}});
    fs::create_directories(contents / "Resources");

    // Each path breaks the rule in its own way: no "MacOS" folder at all, a "MacOS" folder outside
    // "Contents", and an executable directly in "Contents".
    for (const fs::path& elsewhere : {root.path() / "bin/Tamberlyn", root.path() / "MacOS/Tamberlyn",
                                      root.path() / "Tamberlyn.app/Contents/Tamberlyn"}) {
        EXPECT_FALSE(tamberlyn::setMainBundleFromExecutable(elsewhere)) << elsewhere;
        // A refusal must also leave this bundle unselected, although its Info.plist and Resources
        // folder are in place.
        EXPECT_NE(platform::Bundle::main().resourcePath(), contents / "Resources");
    }
    // The executable itself is not created by this test, so acceptance must not depend on it being
    // there. The assertion stops the test on failure, as the checks below would then read some
    // other bundle.
    ASSERT_TRUE(tamberlyn::setMainBundleFromExecutable(contents / "MacOS/Tamberlyn"));
    EXPECT_EQ(platform::Bundle::main().resourcePath(), contents / "Resources");
    EXPECT_EQ(platform::Bundle::main().bundleIdentifier(), "com.tamberlynvpn.Tamberlyn");
}
