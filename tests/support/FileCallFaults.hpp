#pragma once

// Included by exactly one source file of a test program: its write, fsync and renames take the
// place of libc's for the code linked into that program, so that a test can make writes fail
// with EINTR, see what was flushed in which order, and kill the process just before a file
// is renamed into place. Unarmed, each call goes straight to the kernel.

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <set>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace platform::test::filecalls {

// The next this many writes to regular files fail with EINTR before writing anything.
inline int interruptedWrites = 0;
// While set, each fsync and rename is noted: "fsync file <path>", "fsync folder <path>",
// "rename <to>".
inline bool recording = false;
inline std::vector<std::string> calls;
// A rename onto this path kills the process with SIGKILL instead.
inline std::string killBeforeRenameOnto;

inline std::string pathOf(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t n = ::readlink(link, target, sizeof target);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

inline bool isKind(int fd, mode_t kind)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

// Runs `write` in a child that dies at the rename onto `target`; the old file must be whole
// and nothing in its folder that is not the target may look like it.
inline void expectKillBeforeRenameKeepsTheOldFile(const std::filesystem::path& target,
                                                   const std::function<void()>& write)
{
    std::string before;
    {
        std::FILE* in = std::fopen(target.c_str(), "rb");
        ASSERT_NE(in, nullptr) << target;
        char chunk[4096];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) before.append(chunk, n);
        std::fclose(in);
    }
    std::set<std::filesystem::path> already;
    for (const auto& entry : std::filesystem::directory_iterator(target.parent_path())) already.insert(entry.path());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        killBeforeRenameOnto = target.string();
        write();
        ::_exit(3); // the rename never came
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    std::string after;
    std::FILE* in = std::fopen(target.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) after.append(chunk, n);
    std::fclose(in);
    EXPECT_EQ(after, before) << target;
    for (const auto& entry : std::filesystem::directory_iterator(target.parent_path())) {
        if (already.count(entry.path())) continue;
        // A stray temporary file is hidden and never takes the target's own name.
        EXPECT_EQ(entry.path().filename().string().rfind('.', 0), 0u) << entry.path();
        EXPECT_NE(entry.path().filename(), target.filename());
    }
}

// Runs `write` (which replaces `target`) with one write interrupted: the temporary file beside
// the target reaches the disk before it takes the name, and the folder after.
inline void expectFlushedAroundTheRename(const std::filesystem::path& target, const std::function<void()>& write)
{
    calls.clear();
    recording = true;
    interruptedWrites = 1;
    write();
    recording = false;
    EXPECT_EQ(interruptedWrites, 0) << "no write was interrupted";
    interruptedWrites = 0;
    const std::string renamed = "rename " + target.string();
    std::size_t at = 0;
    while (at < calls.size() && calls[at] != renamed) ++at;
    ASSERT_LT(at, calls.size()) << target << " was never renamed into place";
    ASSERT_GE(at, 1u);
    EXPECT_EQ(calls[at - 1].rfind("fsync file " + (target.parent_path() / ("." + target.filename().string())).string(), 0), 0u)
        << calls[at - 1];
    ASSERT_LT(at + 1, calls.size()) << "the folder was not flushed";
    EXPECT_EQ(calls[at + 1], "fsync folder " + target.parent_path().string());
}

} // namespace platform::test::filecalls

extern "C" ssize_t write(int fd, const void* bytes, size_t count)
{
    using namespace platform::test::filecalls;
    if (interruptedWrites > 0 && isKind(fd, S_IFREG)) {
        --interruptedWrites;
        errno = EINTR;
        return -1;
    }
    return ::syscall(SYS_write, fd, bytes, count);
}

extern "C" int fsync(int fd)
{
    using namespace platform::test::filecalls;
    if (recording) calls.push_back((isKind(fd, S_IFDIR) ? "fsync folder " : "fsync file ") + pathOf(fd));
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int rename(const char* from, const char* to) noexcept
{
    using namespace platform::test::filecalls;
    if (!killBeforeRenameOnto.empty() && killBeforeRenameOnto == to) ::kill(::getpid(), SIGKILL);
    if (recording) calls.push_back(std::string("rename ") + to);
    return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0));
}

extern "C" int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags) noexcept
{
    using namespace platform::test::filecalls;
    if (!killBeforeRenameOnto.empty() && killBeforeRenameOnto == to) ::kill(::getpid(), SIGKILL);
    if (recording) calls.push_back(std::string("rename ") + to);
    return static_cast<int>(::syscall(SYS_renameat2, fromFolder, from, toFolder, to, flags));
}
