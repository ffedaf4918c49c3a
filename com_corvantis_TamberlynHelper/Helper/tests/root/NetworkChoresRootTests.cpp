// The IPv6 reject routes in a namespace of the test's own, and the resolver applier on
// /etc/resolv.conf in a private mount namespace.

#include "CorvantisCore/Core/ToolPaths.hpp"
#include "CorvantisCore/IP/IPRoutingTable.hpp"
#include "com_corvantis_TamberlynHelper/Helper/NetworkChores.hpp"
#include "com_corvantis_TamberlynHelper/Helper/ResolverApplier.hpp"
#include "tests/support/NetnsHarness.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace tamberlyn::helper {
namespace {

namespace fs = std::filesystem;

class RouteShim {
public:
    RouteShim() { corvantis::ToolPaths::set("/sbin/route", TAMBERLYN_BINARY_DIR "/platform/net/tamberlyn-route"); }
    ~RouteShim() { corvantis::ToolPaths::set("/sbin/route", std::nullopt); }
};

TEST(NetworkChoresRoot, RejectRoutesAppearAndGo)
{
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(fs::exists(TAMBERLYN_BINARY_DIR "/platform/net/tamberlyn-route")) << "build tamberlyn-route first";
    RouteShim shim;
    netns::Namespace ns("v6block");
    const std::string unreachable = "unreachable";
    auto rejectRoutes = [&] {
        std::string table = ns.ipOutput({"-6", "route", "show", "table", "main"});
        int count = 0;
        for (const char* network : {"2000::/4", "3000::/4", "fc00::/7"})
            if (table.find(unreachable + " " + network) != std::string::npos) ++count;
        return count;
    };

    ASSERT_TRUE(netns::runIn(ns, [&] {
        NetworkChores chores({});
        EXPECT_EQ(chores.addBlockIPv6Routes(), std::nullopt);
        EXPECT_EQ(rejectRoutes(), 3);
        for (const auto& route : NetworkChores::blockIPv6Routes()) {
            auto found = corvantis::IPRoutingTable::route(route.network(), true, true);
            ASSERT_TRUE(found) << route.network().description();
            EXPECT_TRUE(found->isRejected);
        }
        // Asked twice, the routes stand once and the answer is still success.
        EXPECT_EQ(chores.addBlockIPv6Routes(), std::nullopt);
        EXPECT_EQ(rejectRoutes(), 3);

        EXPECT_EQ(chores.removeBlockIPv6Routes(), std::nullopt);
        EXPECT_EQ(rejectRoutes(), 0);
        EXPECT_EQ(chores.removeBlockIPv6Routes(), std::nullopt);
    }));
}

std::string readText(const fs::path& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ResolverApplierRoot, ChangesAndRestoresEtcResolvConfInAPrivateMountNamespace)
{
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    std::string pattern = (fs::temp_directory_path() / "resolver-root-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path run = pattern;

    // The thread gets its own mount namespace, made private before anything is mounted, so
    // the tmpfs over /etc is seen by this thread alone and goes with it.
    std::thread worker([&] {
        ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
        ASSERT_EQ(mount("tmpfs", "/etc", "tmpfs", 0, "size=1m,mode=0755"), 0) << strerror(errno);
        const std::string original = "nameserver 192.0.2.53\nsearch home.example\n";
        std::ofstream("/etc/resolv.conf") << original;

        auto settings = ResolverApplier::systemSettings();
        ASSERT_EQ(settings.resolverFile, "/etc/resolv.conf");
        settings.enabled = true;
        settings.useResolved = false;
        settings.savedState = run / "resolver";
        ResolverApplier applier(settings);

        ASSERT_TRUE(applier.apply("utun4", {"10.77.0.1"}, {"vpn.example"}));
        EXPECT_EQ(readText("/etc/resolv.conf"), ResolverApplier::resolverFileText("utun4", {"10.77.0.1"}, {"vpn.example"}));
        EXPECT_TRUE(applier.restore());
        EXPECT_EQ(readText("/etc/resolv.conf"), original);
        EXPECT_FALSE(applier.hasSavedState());
        umount2("/etc", MNT_DETACH);
    });
    worker.join();
    std::error_code error;
    fs::remove_all(run, error);
}

} // namespace
} // namespace tamberlyn::helper
