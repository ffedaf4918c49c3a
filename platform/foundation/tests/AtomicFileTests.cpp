#include "platform/foundation/AtomicFile.hpp"

#include "tests/support/FileCallFaults.hpp"
#include "tests/support/FoundationTestSupport.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace platform {
namespace {

namespace fs = std::filesystem;
namespace calls = test::filecalls;

std::span<const std::uint8_t> bytesOf(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

mode_t modeOf(const fs::path& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The file reaches the disk before it takes the name, and the folder (the rename) after.
TEST(AtomicFile, FlushesTheFileThenRenamesThenFlushesTheFolder)
{
    test::TemporaryFolder folder;
    const fs::path file = folder.path() / "state.plist";
    test::writeFile(file, "old");
    calls::calls.clear();
    calls::recording = true;
    const bool written = writeFileAtomically(file, bytesOf("new"), 0644);
    calls::recording = false;
    ASSERT_TRUE(written);
    ASSERT_EQ(calls::calls.size(), 3u);
    EXPECT_EQ(calls::calls[0].rfind("fsync file " + (folder.path() / ".state.plist.").string(), 0), 0u)
        << calls::calls[0];
    EXPECT_EQ(calls::calls[1], "rename " + file.string());
    EXPECT_EQ(calls::calls[2], "fsync folder " + folder.path().string());
    EXPECT_EQ(test::readFile(file), "new");
}

TEST(AtomicFile, AnInterruptedWriteIsRetried)
{
    test::TemporaryFolder folder;
    const fs::path file = folder.path() / "state.plist";
    calls::interruptedWrites = 2;
    std::string error;
    EXPECT_TRUE(writeFileAtomically(file, bytesOf("whole"), 0600, &error)) << error;
    EXPECT_EQ(calls::interruptedWrites, 0);
    EXPECT_EQ(test::readFile(file), "whole");
}

TEST(AtomicFile, AKillBeforeTheRenameLeavesTheOldFileWhole)
{
    test::TemporaryFolder folder;
    const fs::path file = folder.path() / "state.plist";
    test::writeFile(file, "old contents");
    calls::expectKillBeforeRenameKeepsTheOldFile(file, [&] { writeFileAtomically(file, bytesOf("new"), 0644); });
}

// The mode asked for, whatever the umask and the old file had; a link at the path is replaced.
TEST(AtomicFile, TheNewFileHasTheModeAskedForAndALinkIsReplaced)
{
    test::TemporaryFolder folder;
    const fs::path file = folder.path() / "state.plist";
    test::writeFile(file, "old");
    ::chmod(file.c_str(), 0600);
    const mode_t mask = ::umask(077);
    const bool written = writeFileAtomically(file, bytesOf("new"), 0644);
    ::umask(mask);
    ASSERT_TRUE(written);
    EXPECT_EQ(modeOf(file), 0644u);

    const fs::path target = folder.path() / "elsewhere";
    test::writeFile(target, "precious");
    const fs::path link = folder.path() / "linked";
    fs::create_symlink(target, link);
    ASSERT_TRUE(writeFileAtomically(link, bytesOf("new"), 0600));
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(test::readFile(target), "precious");
    EXPECT_EQ(test::readFile(link), "new");
}

// What each option does with what it finds at the path: a file, a link to one, a dangling link.
TEST(AtomicFile, OptionsDecideTheModeAndWhatALinkBecomes)
{
    enum class Found { Nothing, File, Link, DanglingLink };
    struct Case {
        const char* name;
        Found found;
        AtomicWriteOptions options;
        mode_t mode;       // of the file now holding the new bytes
        bool linkStays;    // the path is still a link, and its old target holds the new bytes
    };
    const Case cases[] = {
        {"new file, mode as asked", Found::Nothing, {.mode = 0640}, 0640, false},
        {"new file, umask applied", Found::Nothing, {.mode = 0666, .applyUmask = true}, 0640, false},
        {"existing mode kept", Found::File, {.mode = 0644, .applyUmask = true, .keepExistingModeAndOwner = true}, 0604, false},
        {"existing mode not kept", Found::File, {.mode = 0644}, 0644, false},
        {"link replaced", Found::Link, {.mode = 0644, .keepExistingModeAndOwner = true}, 0644, false},
        {"link followed", Found::Link, {.mode = 0644, .keepExistingModeAndOwner = true, .followSymbolicLinks = true}, 0604, true},
        {"dangling link replaced", Found::DanglingLink, {.mode = 0600, .followSymbolicLinks = true}, 0600, false},
    };
    const mode_t mask = ::umask(027);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TemporaryFolder folder;
        const fs::path path = folder.path() / "resolv.conf";
        const fs::path target = folder.path() / "elsewhere" / "stub.conf";
        fs::create_directories(target.parent_path());
        if (c.found != Found::DanglingLink) test::writeFile(c.found == Found::File ? path : target, "old");
        ::chmod(c.found == Found::File ? path.c_str() : target.c_str(), 0604);
        if (c.found == Found::Link || c.found == Found::DanglingLink)
            fs::create_symlink(c.found == Found::Link ? "elsewhere/stub.conf" : "missing", path);
        std::string error;
        ASSERT_TRUE(writeFileAtomically(path, bytesOf("new"), c.options, &error)) << error;
        EXPECT_EQ(test::readFile(path), "new");
        EXPECT_EQ(fs::is_symlink(path), c.linkStays);
        EXPECT_EQ(modeOf(c.linkStays ? target : path), c.mode);
        if (c.found == Found::Link) EXPECT_EQ(test::readFile(target), c.linkStays ? "new" : "old");
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(c.linkStays ? target.parent_path() : folder.path()))
            ++entries;
        EXPECT_EQ(entries, c.linkStays ? 1u : 2u) << "no temporary file left";
    }
    ::umask(mask);

    test::TemporaryFolder folder;
    std::string error;
    EXPECT_FALSE(writeFileAtomically(folder.path() / "missing" / "file", bytesOf("x"), AtomicWriteOptions{}, &error));
    EXPECT_NE(error.find("mkostemp"), std::string::npos) << error;
    EXPECT_FALSE(writeFileAtomically(fs::path(), bytesOf("x"), AtomicWriteOptions{}));
}

// Made only when nothing is there: what is there stays, and the failure says so.
TEST(AtomicFile, ANewFileOnlyNeverReplacesOne)
{
    test::TemporaryFolder folder;
    const fs::path file = folder.path() / "log.txt";
    const AtomicWriteOptions onlyNew{.mode = 0644, .replaceExisting = false};
    calls::expectFlushedAroundTheRename(file, [&] { EXPECT_TRUE(writeFileAtomically(file, bytesOf("first"), onlyNew)); });
    EXPECT_EQ(modeOf(file), 0644u);
    errno = 0;
    EXPECT_FALSE(writeFileAtomically(file, bytesOf("second"), onlyNew));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(test::readFile(file), "first");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

// A followed link: the file it names is flushed, renamed over and its folder flushed.
TEST(AtomicFile, AFollowedLinksFileIsTheOneMadeSafe)
{
    test::TemporaryFolder folder;
    const fs::path target = folder.path() / "run" / "stub.conf";
    fs::create_directories(target.parent_path());
    test::writeFile(target, "old");
    const fs::path link = folder.path() / "resolv.conf";
    fs::create_symlink(target, link);
    calls::calls.clear();
    calls::recording = true;
    const bool written = writeFileAtomically(link, bytesOf("new"), {.followSymbolicLinks = true});
    calls::recording = false;
    ASSERT_TRUE(written);
    ASSERT_EQ(calls::calls.size(), 3u);
    EXPECT_EQ(calls::calls[1], "rename " + target.string());
    EXPECT_EQ(calls::calls[2], "fsync folder " + target.parent_path().string());
    calls::expectKillBeforeRenameKeepsTheOldFile(
        target, [&] { writeFileAtomically(link, bytesOf("newer"), {.followSymbolicLinks = true}); });
    EXPECT_EQ(test::readFile(link), "new");
}

} // namespace
} // namespace platform
