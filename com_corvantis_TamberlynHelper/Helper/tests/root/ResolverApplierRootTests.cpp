// A resolver file that is a mount point of its own, as `ip netns exec` makes /etc/resolv.conf
// from /etc/netns/<name>/resolv.conf: it cannot be renamed over, so it is written in place,
// and its original still comes back byte for byte.
#include "com_corvantis_TamberlynHelper/Helper/ResolverApplier.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace tamberlyn::helper {
namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ResolverApplierRoot, ABindMountedResolverFileIsWrittenInPlaceAndRestored)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    char pattern[] = "/tmp/tmb-resolver-mount-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    const std::string original = "# the namespace's own\nnameserver 10.66.0.1\nsearch lab.example\n";
    fs::create_directories(root / "etc");
    fs::create_directories(root / "netns");
    std::ofstream(root / "etc/resolv.conf") << "nameserver 192.0.2.1\n";
    std::ofstream(root / "netns/resolv.conf", std::ios::binary) << original;

    // The mount lives in a child's private mount namespace, and goes with it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto fail = [](int code) { ::_exit(code); };
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(10);
        if (::mount((root / "netns/resolv.conf").c_str(), (root / "etc/resolv.conf").c_str(), nullptr, MS_BIND, nullptr) != 0)
            fail(11);
        ResolverApplier::Settings settings;
        settings.resolverFile = root / "etc/resolv.conf";
        settings.savedState = root / "saved";
        settings.useResolved = false;
        ResolverApplier applier(settings);
        if (!applier.apply("utun1", {"127.0.83.53"}, {"lab.example", "vpn.example"})) fail(12);
        const std::string written = readText(settings.resolverFile);
        if (written != ResolverApplier::resolverFileText("utun1", {"127.0.83.53"}, {"lab.example", "vpn.example"}))
            fail(13);
        // The mounted file itself took the text; nothing was left beside it.
        if (readText(root / "netns/resolv.conf") != written) fail(14);
        for (const auto& entry : fs::directory_iterator(root / "etc"))
            if (entry.path().filename() != "resolv.conf") fail(15);
        auto saved = applier.original();
        if (!saved || saved->nameservers != std::vector<std::string>{"10.66.0.1"} ||
            saved->searchDomains != std::vector<std::string>{"lab.example"})
            fail(16);
        if (!applier.restore() || readText(settings.resolverFile) != original) fail(17);
        if (applier.hasSavedState()) fail(18);
        ::_exit(0);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that failed (see the child's codes)";
    EXPECT_EQ(readText(root / "netns/resolv.conf"), original);
    EXPECT_EQ(readText(root / "etc/resolv.conf"), "nameserver 192.0.2.1\n") << "the mount point's own file stays";
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

} // namespace
} // namespace tamberlyn::helper
