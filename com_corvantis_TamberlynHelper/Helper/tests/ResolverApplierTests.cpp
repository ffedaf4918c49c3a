#include "com_corvantis_TamberlynHelper/Helper/ResolverApplier.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>

namespace tamberlyn::helper {
namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class ResolverApplierTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "resolver-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        settings.resolverFile = root / "etc" / "resolv.conf";
        settings.savedState = root / "run" / "resolver";
        settings.useResolved = false;
        fs::create_directories(root / "etc");
    }
    void TearDown() override
    {
        std::error_code error;
        fs::remove_all(root, error);
    }

    fs::path root;
    ResolverApplier::Settings settings;
};

TEST_F(ResolverApplierTest, ReplacesAndRestoresTheResolverFile)
{
    const std::string original = "# the machine's own\nnameserver 192.0.2.53\nsearch home.example\n";
    std::ofstream(settings.resolverFile) << original;
    ResolverApplier applier(settings);

    ASSERT_TRUE(applier.apply("utun1", {"10.0.0.1", "fd00::1"}, {"corp.example"}));
    const std::string written = readText(settings.resolverFile);
    EXPECT_NE(written.find("nameserver 10.0.0.1\nnameserver fd00::1\nsearch corp.example\n"), std::string::npos);
    // A second apply must not take our own file for the original.
    ASSERT_TRUE(applier.apply("utun1", {"10.0.0.2"}, {}));
    EXPECT_TRUE(applier.hasSavedState());

    ASSERT_TRUE(applier.restore());
    EXPECT_EQ(readText(settings.resolverFile), original);
    EXPECT_FALSE(applier.hasSavedState());
    EXPECT_TRUE(applier.restore());
    EXPECT_EQ(readText(settings.resolverFile), original);
}

TEST_F(ResolverApplierTest, ALinkedOrMissingOriginalComesBackAsItWas)
{
    std::ofstream(root / "etc" / "stub.conf") << "nameserver 127.0.0.53\n";
    fs::create_symlink("stub.conf", settings.resolverFile);
    ResolverApplier applier(settings);
    ASSERT_TRUE(applier.apply("utun1", {"10.0.0.1"}, {}));
    EXPECT_FALSE(fs::is_symlink(settings.resolverFile));
    EXPECT_EQ(readText(root / "etc" / "stub.conf"), "nameserver 127.0.0.53\n");
    ASSERT_TRUE(applier.restore());
    ASSERT_TRUE(fs::is_symlink(settings.resolverFile));
    EXPECT_EQ(fs::read_symlink(settings.resolverFile), "stub.conf");

    fs::remove(settings.resolverFile);
    ASSERT_TRUE(applier.apply("utun1", {"10.0.0.1"}, {}));
    EXPECT_TRUE(fs::exists(settings.resolverFile));
    ASSERT_TRUE(applier.restore());
    EXPECT_FALSE(fs::exists(settings.resolverFile));
}

// A restore after a crash of the helper is done by a fresh applier from the saved state.
TEST_F(ResolverApplierTest, ANewApplierRestoresWhatAnEarlierOneSaved)
{
    std::ofstream(settings.resolverFile) << "nameserver 192.0.2.53\n";
    ASSERT_TRUE(ResolverApplier(settings).apply("utun1", {"10.0.0.1"}, {}));
    ResolverApplier later(settings);
    EXPECT_TRUE(later.hasSavedState());
    ASSERT_TRUE(later.restore());
    EXPECT_EQ(readText(settings.resolverFile), "nameserver 192.0.2.53\n");
}

TEST_F(ResolverApplierTest, SwitchedOffItTouchesNothing)
{
    const char* before = getenv("TAMBERLYN_APPLY_SYSTEM_DNS");
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    setenv("TAMBERLYN_APPLY_SYSTEM_DNS", "0", 1);
    EXPECT_FALSE(ResolverApplier::systemSettings().enabled);
    unsetenv("TAMBERLYN_APPLY_SYSTEM_DNS");
    EXPECT_TRUE(ResolverApplier::systemSettings().enabled);
    if (saved) setenv("TAMBERLYN_APPLY_SYSTEM_DNS", saved->c_str(), 1);
    EXPECT_EQ(ResolverApplier::systemSettings().resolverFile, "/etc/resolv.conf");

    std::ofstream(settings.resolverFile) << "nameserver 192.0.2.53\n";
    settings.enabled = false;
    ResolverApplier applier(settings);
    EXPECT_TRUE(applier.apply("utun1", {"10.0.0.1"}, {"corp.example"}));
    EXPECT_EQ(readText(settings.resolverFile), "nameserver 192.0.2.53\n");
    EXPECT_FALSE(fs::exists(settings.savedState));
}

// The machine's own servers and search domains come from the saved original, never from a
// file of ours.
TEST_F(ResolverApplierTest, TheOriginalIsReadFromWhatWasSaved)
{
    using Strings = std::vector<std::string>;
    std::ofstream(settings.resolverFile) << "nameserver 192.0.2.53\nsearch a.example\nnameserver fd00::53\ndomain b.example\n";
    ResolverApplier applier(settings);
    auto before = applier.original();
    ASSERT_TRUE(before);
    EXPECT_EQ(before->nameservers, (Strings{"192.0.2.53", "fd00::53"}));
    EXPECT_EQ(before->searchDomains, Strings{"b.example"});
    EXPECT_TRUE(applier.hasSavedState()) << "saved before it is read";
    ASSERT_TRUE(applier.apply("utun1", {"127.0.83.53"}, {"vpn.example"}));
    auto after = applier.original();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->nameservers, before->nameservers);
    ASSERT_TRUE(applier.restore());

    // A link's original is what its file says now; a missing one has nothing.
    fs::remove(settings.resolverFile);
    std::ofstream(root / "etc" / "stub.conf") << "nameserver 127.0.0.53\nsearch stub.example\n";
    fs::create_symlink("stub.conf", settings.resolverFile);
    auto linked = applier.original();
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->nameservers, Strings{"127.0.0.53"});
    EXPECT_EQ(linked->searchDomains, Strings{"stub.example"});
    ASSERT_TRUE(applier.restore());
    fs::remove(settings.resolverFile);
    auto missing = applier.original();
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->nameservers.empty());
    ASSERT_TRUE(applier.restore());

    settings.enabled = false;
    EXPECT_FALSE(ResolverApplier(settings).original());
}

TEST(ResolverFileText, OnlyWholeWordsReachTheFile)
{
    EXPECT_EQ(ResolverApplier::resolverFileText("utun1", {"10.0.0.1", "10.0.0.2\noptions x"},
                                                {"corp.example", "evil.example\nnameserver 6.6.6.6", "b.example"}),
              "# Written by Tamberlyn for utun1; the original comes back when the VPN disconnects.\n"
              "nameserver 10.0.0.1\n"
              "search corp.example b.example\n");
}

} // namespace
} // namespace tamberlyn::helper
