/*
 * Runs AppleScriptSupport::runAppleScript on script files written into a temporary folder. One
 * test checks the working folder, the captured output and the trimming; the other goes through
 * files and paths that must give nullopt.
 */
#include "Tamberlyn/Shell/AppleScriptSupport.hpp"

#include "tests/support/app/ShellTestSupport.hpp"

#include <sys/stat.h>

using shelltest::TemporaryRoot;
using tamberlyn::AppleScriptSupport;
namespace fs = std::filesystem;

namespace {

fs::path writeScript(const fs::path& file, const std::string& text, fs::perms mode)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
    // The temporary stream above is closed at the end of its statement, so the text is complete on
    // disk before the mode is set and the script is run.
    fs::permissions(file, mode);
    return file;
}

} // namespace

TEST(AppleScriptSupport, RunsTheScriptInItsFolderAndTrimsOnlySpacesAndTabs)
{
    TemporaryRoot root;
    const fs::path folder = root.path() / "Hello.tamberlynmenuitem";
    // The script prints blanks before its folder and after its last line, and writes one line to
    // stderr. The expected text holds both streams in the order they were written.
    const auto script = writeScript(folder / "action.scpt",
                                    "#!/bin/sh\nprintf ' \\t%s\\n' \"$(pwd)\"\necho 'to stderr  ' >&2\nprintf '\\t '\n",
                                    fs::perms(0755));
    // The trim stops at the last line break: what follows it goes, the blanks before it stay.
    EXPECT_EQ(AppleScriptSupport::runAppleScript(script, folder),
              std::optional<std::string>(folder.string() + "\nto stderr  \n"));
}

TEST(AppleScriptSupport, FilesThatCannotRunGiveNothing)
{
    TemporaryRoot root;
    struct Case {
        const char* name;
        std::string text;
        fs::perms mode;
    };
    const std::vector<Case> cases = {
        {"not executable", "#!/bin/sh\necho hi\n", fs::perms(0644)},
        {"no interpreter line", "echo hi\n", fs::perms(0755)},
        {"empty", "", fs::perms(0755)},
        {"an interpreter that is not there", "#!/no/such/interpreter\n", fs::perms(0755)},
    };
    for (const auto& c : cases) {
        const auto script = writeScript(root.path() / c.name / "action.scpt", c.text, c.mode);
        EXPECT_EQ(AppleScriptSupport::runAppleScript(script, script.parent_path()), std::nullopt) << c.name;
    }
    EXPECT_EQ(AppleScriptSupport::runAppleScript(root.path() / "missing/action.scpt", root.path()), std::nullopt);
    // A folder is no script.
    fs::create_directories(root.path() / "folder.scpt");
    // The execute bits are set so that a missing permission cannot be what makes the folder fail.
    fs::permissions(root.path() / "folder.scpt", fs::perms(0755));
    EXPECT_EQ(AppleScriptSupport::runAppleScript(root.path() / "folder.scpt", root.path()), std::nullopt);
}
