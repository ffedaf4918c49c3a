// Connections in and out of the build's application through its Connections pane: the lab's
// file dropped onto the list becomes a second connection that connects, and that connection
// exported as an archive from the other-actions button, deleted and dropped back connects again.
#include "tools/run/ApplicationRun.hpp"
#include "tools/run/tests/ApplicationRunTest.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace {

using namespace tamberlynrun::test;

const std::string name = ApplicationRun::connectionName;

class ConnectionsTransferE2E : public ApplicationRunTest {
protected:
    static bool imported(const ApplicationRun& run, std::size_t count)
    {
        auto alerts = run.waitForReply(
            "alerts",
            [&](const auto& lines) {
                std::size_t n = 0;
                for (const auto& line : lines) n += line.rfind("Connection/s Imported\t", 0) == 0;
                return n >= count;
            },
            20s);
        std::size_t n = 0;
        for (const auto& line : alerts.value_or(std::vector<std::string>{}))
            n += line.rfind("Connection/s Imported\t", 0) == 0;
        return n >= count;
    }
};

TEST_F(ConnectionsTransferE2E, ADroppedFileAndADroppedExportBothConnect)
{
    std::vector<std::string> leftovers;
    {
        helperroot::PrivateEtc etc;
        ASSERT_TRUE(etc.error().empty()) << etc.error();
        ApplicationRun run({.labName = labName("transfer")});
        ASSERT_TRUE(run.start()) << run.error();
        ASSERT_TRUE(openSettings(run, "\"Disconnected\""));

        // The lab's file from the file manager: a second connection under a name of its own.
        const fs::path file = run.root() / "import" / (name + ".conf");
        ASSERT_EQ(run.control("drop Settings\t" + std::to_string(rowX) + "\t" + std::to_string(firstRowY) + "\t" +
                              file.string()),
                  ok);
        ASSERT_TRUE(imported(run, 1));
        const std::string second = name + " 1";
        auto rows = run.waitForReply("rows", [&](const auto& l) { return contains(l, second); }, 10s);
        ASSERT_TRUE(rows && contains(*rows, second)) << (rows ? ::testing::PrintToString(*rows) : "");
        EXPECT_TRUE(connectsAndDisconnects(run, second));

        // Exported as an archive: the second row selected, the other-actions button's menu.
        const fs::path exports = run.root() / "exports";
        fs::create_directories(exports);
        const fs::path archive = exports / (second + ".tmbz");
        ASSERT_TRUE(run.mouse("Settings", "click", rowX, firstRowY - 30));
        ASSERT_TRUE(run.nextMenuChoice("Other Actions", "Export Connection as Archive…"));
        ASSERT_EQ(run.control("save-panel Export Connection\t" + archive.string()), ok);
        ASSERT_EQ(run.control("press Settings\t…"), ok);
        struct stat st {};
        for (int i = 0; i < 100 && ::stat(archive.c_str(), &st) != 0; ++i) std::this_thread::sleep_for(50ms);
        ASSERT_EQ(::stat(archive.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        // Deleted from the list, then the archive dropped back: it comes back under its own name
        // and connects.
        const std::string quoted = "\"" + second + "\"";
        ASSERT_TRUE(run.nextMenuChoice("Connections", "Delete"));
        ASSERT_TRUE(run.mouse("Settings", "right", rowX, firstRowY - 30));
        auto asked = run.waitForReply("windows", [](const auto& titles) { return contains(titles, "Delete"); }, 5s);
        ASSERT_TRUE(asked && contains(*asked, "Delete"));
        ASSERT_EQ(run.control("press Delete\tDelete"), ok);
        auto gone = run.waitForReply("tree Settings", [&](const auto& l) { return !contains(l, quoted); }, 20s);
        ASSERT_TRUE(gone && !contains(*gone, quoted)) << (gone ? ::testing::PrintToString(*gone) : "");
        ASSERT_EQ(run.control("drop Settings\t" + std::to_string(rowX) + "\t" + std::to_string(firstRowY) + "\t" +
                              archive.string()),
                  ok);
        ASSERT_TRUE(imported(run, 2));
        auto back = run.waitForReply("tree Settings", [&](const auto& l) { return contains(l, quoted); }, 10s);
        ASSERT_TRUE(back && contains(*back, quoted)) << (back ? ::testing::PrintToString(*back) : "");
        EXPECT_FALSE(contains(*back, "\"" + second + " 1\""));
        EXPECT_TRUE(connectsAndDisconnects(run, second));
        run.finish();
        leftovers = run.leftovers();
    }
    EXPECT_TRUE(leftovers.empty()) << ::testing::PrintToString(leftovers);
}

} // namespace
