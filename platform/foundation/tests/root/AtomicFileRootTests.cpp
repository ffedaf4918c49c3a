// What only root can show of a replacement: another user's file keeps its owner, and a file
// that is a mount point of its own is rewritten in place only when asked.
#include "platform/foundation/AtomicFile.hpp"

#include "tests/support/FoundationTestSupport.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace platform {
namespace {

namespace fs = std::filesystem;

std::span<const std::uint8_t> bytesOf(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(AtomicFileRoot, AnotherUsersFileKeepsItsOwnerOnlyWhenAsked)
{
    ASSERT_EQ(::geteuid(), 0u);
    test::TemporaryFolder folder;
    const fs::path file = folder.path() / "owned";
    for (bool keep : {true, false}) {
        SCOPED_TRACE(keep);
        test::writeFile(file, "old");
        ASSERT_EQ(::chown(file.c_str(), 1, 2), 0);
        ASSERT_EQ(::chmod(file.c_str(), 06750), 0);
        ASSERT_TRUE(writeFileAtomically(file, bytesOf("new"), {.mode = 0600, .keepExistingModeAndOwner = keep}));
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, keep ? 1u : 0u);
        EXPECT_EQ(st.st_gid, keep ? 2u : 0u);
        // Set-id bits survive the change of owner, which would clear them if it came last.
        EXPECT_EQ(st.st_mode & 07777, keep ? 06750u : 0600u);
    }
}

// A bind mount over the file, in a mount namespace of the child's own.
TEST(AtomicFileRoot, AMountPointIsRewrittenInPlaceOnlyWhenAsked)
{
    ASSERT_EQ(::geteuid(), 0u);
    test::TemporaryFolder folder;
    const fs::path file = folder.path() / "resolv.conf";
    const fs::path source = folder.path() / "mounted";
    test::writeFile(file, "old");
    test::writeFile(source, "mounted");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(source.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0)
            ::_exit(10);
        int result = 0;
        if (writeFileAtomically(file, bytesOf("refused"), {.mode = 0644})) result |= 1;
        if (test::readFile(file) != "mounted") result |= 2;
        if (!writeFileAtomically(file, bytesOf("in place"), {.mode = 0644, .rewriteMountPointInPlace = true})) result |= 4;
        if (test::readFile(file) != "in place") result |= 8;
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder.path())) ++entries;
        if (entries != 2) result |= 16;
        ::_exit(result);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bits: 1 renamed over, 2 changed, 4 in place failed, 8 not written, 16 a stray file";
    EXPECT_EQ(test::readFile(source), "in place");
    EXPECT_EQ(test::readFile(file), "old") << "outside the child's namespace the file is untouched";
}

} // namespace
} // namespace platform
