// The settings window of the build's application on the headless host: its Connections pane
// lists the imported connection and follows its state while open, and a folder made there,
// renamed in its editor, is renamed in the list and the status menu.
#include "tools/run/ApplicationRun.hpp"
#include "tools/run/tests/ApplicationRunTest.hpp"

#include <gtest/gtest.h>


namespace {

using namespace std::chrono_literals;
using tamberlynrun::ApplicationRun;
using tamberlynrun::test::contains;
using tamberlynrun::test::ok;

const std::string name = ApplicationRun::connectionName;

// The Connections pane's view tree once it holds `piece`, or its last dump.
std::vector<std::string> paneHolding(const ApplicationRun& run, const std::string& piece)
{
    auto tree = run.waitForReply("tree Settings", [&](const auto& lines) { return contains(lines, piece); }, 10s);
    return tree ? *tree : std::vector<std::string>{};
}

class SettingsWindowE2E : public tamberlynrun::test::ApplicationRunTest {};

TEST_F(SettingsWindowE2E, ListsTheConnectionFollowsItsStateAndRenamesANewFolder)
{
    std::vector<std::string> leftovers;
    {
        helperroot::PrivateEtc etc;
        ASSERT_TRUE(etc.error().empty()) << etc.error();
        ApplicationRun run({.labName = labName("settings")});
        ASSERT_TRUE(run.start()) << run.error();

        ASSERT_TRUE(run.click("Settings…"));
        auto listed = paneHolding(run, "\"Disconnected\"");
        EXPECT_TRUE(contains(listed, "\"" + name + "\"")) << ::testing::PrintToString(listed);
        EXPECT_TRUE(contains(listed, "\"Disconnected\"")) << ::testing::PrintToString(listed);

        // Connected from the status menu: the open list follows.
        ASSERT_EQ(run.control("click " + name), ok);
        auto connected = run.waitForState(name, "Connected", 45s);
        ASSERT_TRUE(connected && connected->value("state") == "Connected");
        EXPECT_TRUE(contains(paneHolding(run, "\"Connected\""), "\"Connected\""));

        // New Folder from the add menu, its row double-clicked, a name typed and saved.
        ASSERT_TRUE(run.nextMenuChoice("Add", "New Folder"));
        ASSERT_EQ(run.control("press Settings\t+"), ok);
        auto withFolder = paneHolding(run, "\"My Folder\"");
        ASSERT_TRUE(contains(withFolder, "\"0 Items\"")) << ::testing::PrintToString(withFolder);
        // The second row's name cell: the list starts 48 points up and 20 in, rows are 30 high.
        ASSERT_TRUE(run.mouse("Settings", "double", 60, 313));
        auto sheet = run.waitForReply("windows", [](const auto& titles) { return contains(titles, "Edit Folder"); }, 5s);
        ASSERT_TRUE(sheet && contains(*sheet, "Edit Folder")) << ::testing::PrintToString(withFolder);
        ASSERT_EQ(run.control("type Edit Folder\t Lab"), ok);
        ASSERT_EQ(run.control("press Edit Folder\tSave"), ok);
        auto renamed = paneHolding(run, "\"My Folder Lab\"");
        EXPECT_TRUE(contains(renamed, "\"My Folder Lab\"")) << ::testing::PrintToString(renamed);
        auto rows = run.waitForReply("rows", [](const auto& lines) { return contains(lines, "My Folder Lab"); }, 5s);
        EXPECT_TRUE(rows && contains(*rows, "My Folder Lab")) << (rows ? ::testing::PrintToString(*rows) : "");

        ASSERT_TRUE(run.click(name));
        auto disconnected = run.waitForState(name, "Disconnected", 30s);
        EXPECT_TRUE(disconnected && disconnected->value("state") == "Disconnected");
        run.finish();
        leftovers = run.leftovers();
    }
    EXPECT_TRUE(leftovers.empty()) << ::testing::PrintToString(leftovers);
}

} // namespace
