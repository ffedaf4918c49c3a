// How the helper's resolver files and route records are written: flushed before they take the name, the folder
// flushed after, interrupted writes retried, and a kill before the rename leaves the old file.
#include "com_corvantis_TamberlynHelper/Helper/DNSProxyTask.hpp"
#include "com_corvantis_TamberlynHelper/Helper/ResolverApplier.hpp"
#include "com_corvantis_TamberlynHelper/Helper/RouteRecord.hpp"

#include "tests/support/FileCallFaults.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace tamberlyn::helper {
namespace {

namespace fs = std::filesystem;
namespace calls = platform::test::filecalls;

std::string readText(const fs::path& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class ResolverFileWritingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "resolver-writing-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        settings.resolverFile = root / "etc" / "resolv.conf";
        settings.savedState = root / "run" / "resolver";
        settings.useResolved = false;
        fs::create_directories(root / "etc");
        std::ofstream(settings.resolverFile) << original;
    }
    void TearDown() override
    {
        calls::recording = false;
        calls::interruptedWrites = 0;
        std::error_code error;
        fs::remove_all(root, error);
    }

    const std::string original = "nameserver 192.0.2.53\n";
    fs::path root;
    ResolverApplier::Settings settings;
};

TEST_F(ResolverFileWritingTest, EachFileIsFlushedBeforeItsRenameAndItsFolderAfter)
{
    ResolverApplier applier(settings);
    calls::calls.clear();
    calls::recording = true;
    calls::interruptedWrites = 1;
    ASSERT_TRUE(applier.apply("utun1", {"10.0.0.1"}, {}));
    ASSERT_TRUE(applier.restore());
    calls::recording = false;
    EXPECT_EQ(calls::interruptedWrites, 0);
    EXPECT_EQ(readText(settings.resolverFile), original);

    std::size_t renames = 0;
    for (std::size_t i = 0; i < calls::calls.size(); ++i) {
        if (calls::calls[i].rfind("rename ", 0) != 0) continue;
        ++renames;
        const fs::path to = calls::calls[i].substr(7);
        ASSERT_GE(i, 1u);
        EXPECT_EQ(calls::calls[i - 1].rfind("fsync file " + (to.parent_path() / ("." + to.filename().string())).string(), 0), 0u)
            << calls::calls[i - 1];
        ASSERT_LT(i + 1, calls::calls.size());
        EXPECT_EQ(calls::calls[i + 1], "fsync folder " + to.parent_path().string()) << to;
    }
    // The saved original, the new file and the original back.
    EXPECT_EQ(renames, 3u);
}

TEST_F(ResolverFileWritingTest, AKillBeforeTheRenameLeavesTheOldFileWhole)
{
    calls::expectKillBeforeRenameKeepsTheOldFile(settings.resolverFile,
                                                 [&] { ResolverApplier(settings).apply("utun1", {"10.0.0.1"}, {}); });
    ASSERT_TRUE(ResolverApplier(settings).apply("utun1", {"10.0.0.1"}, {}));
    const std::string applied = readText(settings.resolverFile);
    calls::expectKillBeforeRenameKeepsTheOldFile(settings.resolverFile, [&] { ResolverApplier(settings).restore(); });
    EXPECT_EQ(readText(settings.resolverFile), applied);
    ASSERT_TRUE(ResolverApplier(settings).restore());
    EXPECT_EQ(readText(settings.resolverFile), original);
}

// The DNS proxy rewrites the file a resolver link names: that file is the one flushed, renamed
// over and kept whole by a kill, and the link stays.
TEST_F(ResolverFileWritingTest, TheProxysRewriteFollowsTheLinkAndIsJustAsSafe)
{
    const fs::path stub = root / "run" / "stub-resolv.conf";
    fs::create_directories(stub.parent_path());
    std::ofstream(stub) << "nameserver 127.0.0.1\n";
    fs::remove(settings.resolverFile);
    fs::create_symlink(stub, settings.resolverFile);
    auto write = [&](std::string_view text) {
        return platform::writeFileAtomically(settings.resolverFile,
                                             std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                                             DNSProxyTask::resolverFileWriting);
    };
    calls::calls.clear();
    calls::recording = true;
    calls::interruptedWrites = 1;
    ASSERT_TRUE(write("nameserver 10.0.0.1\n"));
    calls::recording = false;
    EXPECT_EQ(calls::interruptedWrites, 0);
    ASSERT_EQ(calls::calls.size(), 3u);
    EXPECT_EQ(calls::calls[0].rfind("fsync file " + (stub.parent_path() / ".stub-resolv.conf.").string(), 0), 0u)
        << calls::calls[0];
    EXPECT_EQ(calls::calls[1], "rename " + stub.string());
    EXPECT_EQ(calls::calls[2], "fsync folder " + stub.parent_path().string());
    EXPECT_TRUE(fs::is_symlink(settings.resolverFile));
    EXPECT_EQ(readText(stub), "nameserver 10.0.0.1\n");

    calls::expectKillBeforeRenameKeepsTheOldFile(stub, [&] { write("nameserver 10.0.0.2\n"); });
    EXPECT_EQ(readText(settings.resolverFile), "nameserver 10.0.0.1\n");
}

// A route is recorded before it is added: the record is as safe as the resolver file.
TEST_F(ResolverFileWritingTest, ARouteRecordIsFlushedAroundItsRenameAndSurvivesAKill)
{
    const fs::path file = root / "run" / "routes" / "connection.plist";
    fs::create_directories(file.parent_path());
    const RouteRecord record(file);
    calls::expectFlushedAroundTheRename(file, [&] { record.willAdd({"add", "-net", "10.1.0.0/16", "10.8.0.1"}); });
    ASSERT_EQ(record.routes().size(), 1u);
    const std::string before = readText(file);
    calls::expectKillBeforeRenameKeepsTheOldFile(file, [&] { record.willAdd({"add", "-net", "10.2.0.0/16", "10.8.0.1"}); });
    EXPECT_EQ(readText(file), before);
    EXPECT_EQ(record.routes().size(), 1u);
}

} // namespace
} // namespace tamberlyn::helper
