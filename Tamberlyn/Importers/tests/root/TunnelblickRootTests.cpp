// An unprivileged user imports Tunnelblick's connections while its shared folder is root's
// alone: the real helper, with every right granted, copies it for the user, and the copy is
// gone afterwards.
#include "tests/support/HelperRootSupport.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <memory>

using namespace helperroot;
using namespace std::chrono_literals;

namespace {

// Imports as an unprivileged user through a helper that runs as root, both inside one temporary
// tree. SetUp starts the helper and prepares the probe program; a test then lays out the
// Tunnelblick folders, and run() starts the probe and returns the lines it prints. The helper is
// declared after the tree, so it is destroyed first, while the tree's object still exists.
class TunnelblickRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        root.installHelper(root.helperPath());
        fs::create_directories(temporary());
        // Root's helper and the unprivileged importer share this TMPDIR, so anyone may write here;
        // the sticky bit keeps the importer from removing or renaming root's entries.
        fs::permissions(temporary(), fs::perms(01777));
        auto helperEnvironment = root.environment();
        helperEnvironment["TAMBERLYN_TEST_GRANT_RIGHTS"] = "1";
        helperEnvironment["TMPDIR"] = temporary().string();
        helper = std::make_unique<Child>(std::vector<std::string>{root.helperPath().string()}, helperEnvironment);
        // The importer needs the helper's socket, so a test body never starts without it.
        ASSERT_TRUE(root.waitForSocket());
        fs::create_directories(root.root() / "home");
        // Root creates this folder, so the importer could not write in it without the wider mode.
        fs::permissions(root.root() / "home", fs::perms(0777));
        probe = root.signedCopy(TAMBERLYN_TUNNELBLICK_PROBE, root.root() / "bin/tunnelblick-probe",
                                "com.tamberlynvpn.Tamberlyn", team, {{"CFBundleVersion", platform::PropertyList("1744")}});
    }

    fs::path temporary() const { return root.root() / "tmp"; }
    fs::path shared() const { return root.root() / "Tunnelblick" / "Shared"; }
    fs::path userFolder() const { return root.root() / "Tunnelblick" / "Configurations"; }

    static void write(const fs::path& path, const std::string& text)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }

    std::vector<std::string> run()
    {
        auto environment = root.environment();
        environment["TMPDIR"] = temporary().string();
        Child importer({probe.string()}, environment, {nobody, nobody});
        std::vector<std::string> lines;
        // The 30 seconds are for each line, not the whole run. "END" is left out of the result.
        while (auto line = importer.readLine(30s)) {
            if (*line == "END") break;
            lines.push_back(*line);
        }
        EXPECT_EQ(importer.waitFor(10s), 0);
        return lines;
    }

    HelperRoot root;
    std::unique_ptr<Child> helper;
    fs::path probe;
};

TEST_F(TunnelblickRoot, TheRootOnlySharedFolderComesInThroughTheHelpersCopy)
{
    write(shared() / "Home.tblk" / "Contents" / "Resources" / "Home Office.ovpn", "client\nremote 192.0.2.1\nca ca.crt\n");
    write(shared() / "Home.tblk" / "Contents" / "Resources" / "ca.crt", "CA OF HOME\n");
    // Closing the top folder is enough: without search permission on it, nobody reaches Home.tblk
    // beneath, whatever the modes there.
    fs::permissions(shared(), fs::perms(0700));
    write(userFolder() / "Office.conf", "client\nremote 192.0.2.2\n");
    fs::permissions(root.root() / "Tunnelblick", fs::perms(0755));
    fs::permissions(userFolder(), fs::perms(0755));
    fs::permissions(userFolder() / "Office.conf", fs::perms(0644));

    auto lines = run();
    auto names = std::vector<std::string>(lines.begin(), lines.end());
    // Keeps lines that begin with "name ", so "found 1" goes and "name Home" stays. The sort is
    // needed because the probe lists the library in directory order, which is unspecified.
    names.erase(std::remove_if(names.begin(), names.end(), [](const auto& l) { return l.rfind("name ", 0) != 0; }),
                names.end());
    std::sort(names.begin(), names.end());
    // The connection takes the bundle's name, "Home", not that of "Home Office.ovpn" inside it.
    EXPECT_EQ(names, (std::vector<std::string>{"name Home", "name Office"})) << ::testing::PrintToString(lines);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "found 1"), lines.end())
        << "the user counts only what it can list: the shared folder is root's";
    // Two were imported though one was found: Office directly, Home through the helper.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "alert 2 Tunnelblick Connections Imported"), lines.end())
        << ::testing::PrintToString(lines);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(temporary()))
        if (entry.path().filename() != "com.corvantis.Tamberlyn.helper.reports") left.push_back(entry.path().string());
    EXPECT_TRUE(left.empty()) << "the helper's copy is gone: " << ::testing::PrintToString(left);
}

} // namespace
