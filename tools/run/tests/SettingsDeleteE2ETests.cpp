// The Connections pane's context menu in the build's application on the headless host: the lab
// connection connected from it, the sort question asked and cancelled, then the connection
// deleted while up, which disconnects it first and leaves nothing of it behind.
#include "tools/run/ApplicationRun.hpp"
#include "tools/run/tests/ApplicationRunTest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

using namespace tamberlynrun::test;

// Connects and then deletes the lab connection through right clicks in the Settings window, with
// each menu choice set before the click that opens the menu. Questions are found by their window
// titles and answered by pressing a named button. Since the deletion goes on after its row has
// left the window, the test waits for the last state in the global log before it looks at
// processes, folders and menu rows. The helpers read those traces directly from the log text,
// /proc and the run's home folder.
const std::string name = ApplicationRun::connectionName;

// Keeps the order of the log and returns what follows the 17 characters of the marker, so a line
// ending in "State changed to Connected" gives "Connected". Other lines are dropped.
std::vector<std::string> stateChanges(const std::vector<std::string>& log)
{
    std::vector<std::string> changes;
    for (const auto& line : log)
        if (auto at = line.find("State changed to "); at != std::string::npos) changes.push_back(line.substr(at + 17));
    return changes;
}

// openvpn processes whose command line names a path under the run's root.
int openvpnsOf(const fs::path& root)
{
    int count = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        // The arguments are separated by null bytes, which a std::string keeps and searches
        // across. Entries of /proc that are no processes, or processes that have just ended, read
        // as empty and do not count.
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (line.find("openvpn") != std::string::npos && line.find(root.string()) != std::string::npos &&
            line.rfind("openvpn", 0) != std::string::npos)
            ++count;
    }
    return count;
}

std::vector<fs::path> connectionFolders(const fs::path& root)
{
    std::vector<fs::path> folders;
    // With an error code a missing folder gives an empty list instead of an exception.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(root / "home/OpenVPN", error))
        if (entry.is_directory()) folders.push_back(entry.path());
    return folders;
}

class SettingsDeleteE2E : public ApplicationRunTest {};

TEST_F(SettingsDeleteE2E, ConnectsFromTheContextMenuAndDeletingItDisconnectsItFirst)
{
    std::vector<std::string> leftovers;
    {
        helperroot::PrivateEtc etc;
        ASSERT_TRUE(etc.error().empty()) << etc.error();
        ApplicationRun run({.labName = labName("delete"), .managedEdition = true});
        ASSERT_TRUE(run.start()) << run.error();
        auto listed = openSettings(run, "\"Disconnected\"");
        ASSERT_TRUE(listed && contains(*listed, "\"" + name + "\""));
        // Taken before the deletion, while the path can still be found; exactly one folder means
        // that front() below is that of the lab connection.
        const auto folders = connectionFolders(run.root());
        ASSERT_EQ(folders.size(), 1u);

        ASSERT_TRUE(run.nextMenuChoice("Connections", "Connect"));
        ASSERT_TRUE(run.mouse("Settings", "right", rowX, firstRowY));
        auto connected = run.waitForState(name, "Connected", 45s);
        ASSERT_TRUE(connected && connected->value("state") == "Connected");

        // The sort question, pictured and cancelled.
        ASSERT_TRUE(run.nextMenuChoice("Connections", "Sort All..."));
        ASSERT_TRUE(run.mouse("Settings", "right", rowX, firstRowY));
        auto sorting = run.waitForReply("windows", [](const auto& titles) { return contains(titles, "Sort All Items"); }, 5s);
        ASSERT_TRUE(sorting && contains(*sorting, "Sort All Items"));
        EXPECT_TRUE(run.picture("Sort All Items", "settings-sort-sheet.png"));
        // A tab separates the window's title from the button's, since both may contain spaces.
        // Cancelling lets the test go on with the connection still up.
        ASSERT_EQ(run.control("press Sort All Items\tCancel"), ok);

        ASSERT_TRUE(run.nextMenuChoice("Connections", "Delete"));
        ASSERT_TRUE(run.mouse("Settings", "right", rowX, firstRowY));
        auto asked = run.waitForReply("windows", [](const auto& titles) { return contains(titles, "Delete"); }, 5s);
        ASSERT_TRUE(asked && contains(*asked, "Delete"));
        EXPECT_TRUE(run.picture("Delete", "settings-delete-sheet.png"));
        ASSERT_EQ(run.control("press Delete\tDelete"), ok);

        // The name is searched for with its quotes, so a longer label that merely contains it does
        // not keep the wait going.
        auto gone = run.waitForReply("tree Settings", [](const auto& lines) { return !contains(lines, "\"" + name + "\""); }, 40s);
        EXPECT_TRUE(gone && !contains(*gone, "\"" + name + "\"")) << (gone ? ::testing::PrintToString(*gone) : "");
        // The global log is written after the row goes: read it until its last state has come.
        std::vector<std::string> changes;
        const auto endedAfterDeleting = [&] {
            changes = stateChanges(run.globalLog());
            // The search for the final state starts here because the log may hold an earlier
            // "Disconnected" from before the connection came up, which would end the wait too
            // soon.
            const auto deleting = std::find(changes.begin(), changes.end(), "Disconnecting (Connection Deleted)");
            return deleting != changes.end() && std::any_of(deleting, changes.end(), [](const std::string& change) {
                       // Only the beginning is compared, so a reason after the state, as in
                       // "Disconnecting (Connection Deleted)", does no harm.
                       return change.rfind("Disconnected", 0) == 0;
                   });
        };
        // The lambda fills changes anew on each try, so a failure prints the states last read.
        EXPECT_TRUE(netns::waitFor(endedAfterDeleting, 10s)) << ::testing::PrintToString(changes);
        EXPECT_EQ(openvpnsOf(run.root()), 0);
        EXPECT_FALSE(fs::exists(folders.front()));
        auto rows = run.control("rows");
        EXPECT_TRUE(rows && !contains(*rows, name)) << (rows ? ::testing::PrintToString(*rows) : "");
        auto windows = run.control("windows");
        EXPECT_TRUE(windows && !contains(*windows, "Delete")) << "the sheet closed";
        run.finish();
        leftovers = run.leftovers();
    }
    EXPECT_TRUE(leftovers.empty()) << ::testing::PrintToString(leftovers);
}

} // namespace
