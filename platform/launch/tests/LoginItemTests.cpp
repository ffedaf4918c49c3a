// The login item as an XDG autostart entry in a private config folder: what it writes, what
// counts as ours, and the foreign and hidden files it must respect.
#include "platform/launch/LoginItem.hpp"

#include "tests/support/FoundationTestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using platform::AutostartEntry;
using platform::LoginItem;
using platform::SMAppServiceStatus;
using platform::test::ScopedEnv;
using platform::test::TemporaryFolder;

namespace {

std::string read(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

class LoginItemTest : public ::testing::Test {
protected:
    TemporaryFolder folder;
    ScopedEnv config{"XDG_CONFIG_HOME", (folder.path() / "config").c_str()};
    const fs::path program = "/opt/tamberlyn/Tamberlyn.app/Contents/MacOS/Tamberlyn";
    LoginItem item{"com.tamberlynvpn.Tamberlyn", "Tamberlyn", program};
    const fs::path entry = folder.path() / "config/autostart/com.tamberlynvpn.Tamberlyn.desktop";
};

TEST_F(LoginItemTest, RegisterWritesAValidEntryThatUnregisterRemoves)
{
    EXPECT_EQ(item.entryPath(), entry);
    EXPECT_EQ(item.status(), SMAppServiceStatus::notRegistered);
    ASSERT_TRUE(item.registerItem());
    EXPECT_EQ(item.status(), SMAppServiceStatus::enabled);
    EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    if (fs::exists("/usr/bin/desktop-file-validate")) {
        const std::string command = "/usr/bin/desktop-file-validate '" + entry.string() + "' >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << read(entry);
    }
    // Registering again keeps it ours and enabled.
    ASSERT_TRUE(item.registerItem());
    EXPECT_EQ(item.status(), SMAppServiceStatus::enabled);

    ASSERT_TRUE(item.unregisterItem());
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(item.status(), SMAppServiceStatus::notRegistered);
    // Nothing left to remove is no failure.
    EXPECT_TRUE(item.unregisterItem());
}

TEST_F(LoginItemTest, ProgramPathsWithQuotingCharactersComeBackAsWritten)
{
    for (const fs::path& path : {fs::path("/home/a b/Tamberlyn.app/Contents/MacOS/Tamberlyn"),
                                 fs::path("/x/\"q\"/`c`/$HOME/100%/%u/back\\slash/Tamberlyn"),
                                 fs::path("/x/it's;&|<>*?#()~/Tamberlyn")}) {
        const LoginItem odd("com.tamberlynvpn.Tamberlyn", "Tamberlyn", path);
        ASSERT_TRUE(odd.registerItem()) << path;
        auto parsed = platform::parseAutostartEntry(read(entry));
        ASSERT_TRUE(parsed && parsed->program) << read(entry);
        EXPECT_EQ(*parsed->program, path.string()) << read(entry);
        EXPECT_EQ(odd.status(), SMAppServiceStatus::enabled) << path;
        // Another program's item does not take it for its own.
        EXPECT_EQ(item.status(), SMAppServiceStatus::notRegistered) << path;
        if (fs::exists("/usr/bin/desktop-file-validate")) {
            const std::string command = "/usr/bin/desktop-file-validate '" + entry.string() + "' >/dev/null 2>&1";
            EXPECT_EQ(std::system(command.c_str()), 0) << read(entry);
        }
        ASSERT_TRUE(odd.unregisterItem());
    }
    // A path that no desktop entry line can hold is refused, and nothing is written.
    const LoginItem broken("com.tamberlynvpn.Tamberlyn", "Tamberlyn", "/x/new\nline/Tamberlyn");
    std::string why;
    EXPECT_FALSE(broken.registerItem(&why));
    EXPECT_FALSE(why.empty());
    EXPECT_FALSE(fs::exists(entry));
}

TEST_F(LoginItemTest, HiddenForeignAndLinkedFilesShowOffAndForeignOnesAreNeverTouched)
{
    const std::string ours = "[Desktop Entry]\nType=Application\nName=T\nExec=\"" + program.string() + "\"\n";
    struct Case {
        const char* what;
        std::string text;
        bool foreign;
    };
    const std::vector<Case> cases{
        {"hidden", ours + "Hidden=true\n", false},
        {"another program", "[Desktop Entry]\nType=Application\nName=X\nExec=/usr/bin/other\n", true},
        {"our program in another group", "[Desktop Entry]\nName=X\n[Desktop Action a]\nExec=" + program.string() + "\n", true},
        {"no desktop entry", "Exec=" + program.string() + "\n", true},
        {"no Exec", "[Desktop Entry]\nType=Application\nName=X\n", true},
        {"our program as an argument", "[Desktop Entry]\nExec=/usr/bin/env " + program.string() + "\n", true},
    };
    for (const auto& c : cases) {
        write(entry, c.text);
        EXPECT_EQ(item.status(), SMAppServiceStatus::notRegistered) << c.what;
        std::string why;
        EXPECT_EQ(item.registerItem(&why), !c.foreign) << c.what;
        if (c.foreign) {
            EXPECT_EQ(read(entry), c.text) << c.what;
            EXPECT_FALSE(item.unregisterItem()) << c.what;
            EXPECT_EQ(read(entry), c.text) << c.what;
            EXPECT_NE(why.find(entry.string()), std::string::npos) << why;
        } else {
            // Ours, hidden by the user: registering shows it again.
            EXPECT_EQ(item.status(), SMAppServiceStatus::enabled) << c.what;
        }
        fs::remove(entry);
    }
    // Written as ours, unquoted: still ours.
    write(entry, "[Desktop Entry]\nExec=" + program.string() + " --hidden\n");
    EXPECT_EQ(item.status(), SMAppServiceStatus::enabled);
    fs::remove(entry);

    // A link at the name, even to an entry of ours, is not written through.
    const fs::path target = folder.path() / "elsewhere.desktop";
    write(target, ours);
    fs::create_symlink(target, entry);
    EXPECT_EQ(item.status(), SMAppServiceStatus::notRegistered);
    EXPECT_FALSE(item.registerItem());
    EXPECT_FALSE(item.unregisterItem());
    EXPECT_TRUE(fs::is_symlink(entry));
    EXPECT_EQ(read(target), ours);
}

TEST_F(LoginItemTest, TheFolderFollowsTheEnvironmentAndTheNameTheIdentifier)
{
    {
        ScopedEnv unset("XDG_CONFIG_HOME", nullptr);
        ScopedEnv home("HOME", folder.path().c_str());
        EXPECT_EQ(LoginItem::autostartDirectory(), folder.path() / ".config/autostart");
    }
    {
        ScopedEnv relative("XDG_CONFIG_HOME", "relative/config");
        ScopedEnv home("HOME", folder.path().c_str());
        EXPECT_EQ(LoginItem::autostartDirectory(), folder.path() / ".config/autostart");
    }
    for (const char* identifier : {"", "..", "a/b", "new\nline"}) {
        const LoginItem unnamed(identifier, "Tamberlyn", program);
        EXPECT_TRUE(unnamed.entryPath().empty()) << identifier;
        EXPECT_FALSE(unnamed.registerItem()) << identifier;
        EXPECT_EQ(unnamed.status(), SMAppServiceStatus::notRegistered);
    }
    EXPECT_FALSE(fs::exists(folder.path() / "config"));
}

TEST(AutostartEntry, ReadsTheMainGroupOnly)
{
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::string> program;  // "!" : no entry at all
        bool hidden = false;
    };
    const std::vector<Case> cases{
        {"plain", "[Desktop Entry]\nExec=/bin/a b\n", "/bin/a"},
        {"comments and blanks", "# c\n\n[Desktop Entry]\n  Exec = \"/bin/a b\"  \r\nHidden=true\n", "/bin/a b", true},
        {"value escapes", "[Desktop Entry]\nExec=\"/a\\sb/\\\\\\\\c\"\n", "/a b/\\c"},
        {"hidden only when true", "[Desktop Entry]\nExec=/a\nHidden=True\n", "/a"},
        {"unterminated quote", "[Desktop Entry]\nExec=\"/a\n", std::nullopt},
        {"text after a closing quote", "[Desktop Entry]\nExec=\"/a\"b\n", std::nullopt},
        {"blank Exec", "[Desktop Entry]\nExec=   \n", std::nullopt},
        {"percent", "[Desktop Entry]\nExec=/a%%b %u\n", "/a%b"},
        {"key before a group", "Exec=/a\n[Desktop Entry]\n", "!"},
        {"a line that is no key", "[Desktop Entry]\nExec=/a\nnonsense\n", "!"},
        {"broken group", "[Desktop Entry\nExec=/a\n", "!"},
        {"group twice", "[Desktop Entry]\nExec=/a\n[Desktop Entry]\nExec=/b\n", "!"},
        {"no main group", "[Other]\nExec=/a\n", "!"},
        {"too large", "[Desktop Entry]\nExec=/a\n#" + std::string(LoginItem::maximumEntrySize, 'x') + "\n", "!"},
    };
    for (const auto& c : cases) {
        auto entry = platform::parseAutostartEntry(c.text);
        if (c.program == "!") {
            EXPECT_FALSE(entry) << c.what;
            continue;
        }
        ASSERT_TRUE(entry) << c.what;
        EXPECT_EQ(entry->program, c.program) << c.what;
        EXPECT_EQ(entry->hidden, c.hidden) << c.what;
    }
}

} // namespace
