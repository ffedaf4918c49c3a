// A one-time source that cannot be deleted (a read-only bind mount) is imported once, not at
// every launch, until it is made anew.
#include "Tamberlyn/Importers/Preconfigure.hpp"

#include "Tamberlyn/Importers/tests/ImporterTestSupport.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <thread>

namespace importertest {
namespace {

using tamberlyn::Preconfigure;

class ReadOnlySource : public ImporterTest {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        // Mounts of this test program stay in a namespace of its own, gone with it.
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    }
    void TearDown() override
    {
        if (mounted) ::umount2(source().c_str(), MNT_DETACH);
    }
    fs::path source() const { return bundle.parent_path() / "Preconfigure"; }
    void makeReadOnly()
    {
        ASSERT_EQ(::mount(source().c_str(), source().c_str(), nullptr, MS_BIND, nullptr), 0);
        mounted = true;
        ASSERT_EQ(::mount(nullptr, source().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    }
    bool mounted = false;
};

TEST_F(ReadOnlySource, AnUndeletableSourceIsSkippedUntilItIsMadeAnew)
{
    write(source() / "Connections-Append" / "Work.ovpn", configuration());
    makeReadOnly();

    Preconfigure::importBundledConnections();
    EXPECT_EQ(libraryNames(), (std::map<std::string, std::string>{{"1", "Work"}}));
    ASSERT_TRUE(fs::exists(source() / "Connections-Append" / "Work.ovpn")) << "the mount kept it";
    const auto remembered = user.settings->undeletedPreconfigureSource.wrappedValue().value;
    EXPECT_EQ(remembered.at("path"), platform::PropertyList(source().string()));

    Preconfigure::importBundledConnections();
    Preconfigure::importBundledConnections();
    EXPECT_EQ(libraryNames().size(), 1u) << "no \"Work 1\", \"Work 2\" at later launches";

    // The user source still runs behind it.
    write(home / "Preconfigure" / "Connections-Append" / "Home.ovpn", configuration());
    Preconfigure::importBundledConnections();
    EXPECT_EQ(libraryNames(), (std::map<std::string, std::string>{{"1", "Work"}, {"2", "Home"}}));

    // Made anew (a later creation time): read again, and deleted this time.
    ASSERT_EQ(::umount2(source().c_str(), MNT_DETACH), 0);
    mounted = false;
    fs::remove_all(source());
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    write(source() / "Connections-Append" / "Work.ovpn", configuration());
    Preconfigure::importBundledConnections();
    EXPECT_EQ(libraryNames(), (std::map<std::string, std::string>{{"1", "Work"}, {"2", "Home"}, {"3", "Work 1"}}));
    EXPECT_FALSE(fs::exists(source()));
    EXPECT_TRUE(user.settings->undeletedPreconfigureSource.wrappedValue().value.empty());
}

} // namespace
} // namespace importertest
