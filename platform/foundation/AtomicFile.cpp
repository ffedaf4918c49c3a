/*
 * Replaces a file by writing a hidden temporary file beside it and renaming that over the name.
 * The order matters: contents, owner and mode are set and synced before the rename, so the name
 * never leads to an unfinished file, and the folder is synced after it. Failures travel through
 * errno, so each cleanup saves it first and puts it back for the message and the caller. A target
 * that is a mount point cannot be renamed over and may be rewritten in place if the options allow.
 */
#include "platform/foundation/AtomicFile.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {
// Reads errno, so nothing that could change it may run between the failing call and this one.
bool fail(std::string* error, const std::string& what)
{
    if (error) *error = what + ": " + std::strerror(errno);
    return false;
}

// The umask without changing it (umask() would, for every thread at once).
mode_t currentUmask()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The value is octal after a tab: "0022" becomes 022.
        if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8)) & 0777;
    }
    // The usual umask, for when the status cannot be read or has no such line.
    return 022;
}

bool writeAll(int fd, std::span<const std::uint8_t> bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take fewer bytes than asked: if 4 of 10 go out, the next call starts at 4
        // with 6 left. Empty input makes no call and succeeds.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool rewriteInPlace(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, std::string* error)
{
    int fd;
    // Without O_CREAT the file must already exist, and O_NOFOLLOW makes a link at the name an
    // error.
    do fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(error, "open " + path.string());
    if (!writeAll(fd, bytes) || ::fsync(fd) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return fail(error, "rewrite " + path.string());
    }
    return ::close(fd) == 0 || fail(error, "close");
}
} // namespace

bool writeFileAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                         const AtomicWriteOptions& options, std::string* error)
{
    if (path.empty() || !path.has_filename()) {
        errno = EINVAL;
        return fail(error, "no file name in " + path.string());
    }
    std::filesystem::path target = path;
    if (options.followSymbolicLinks) {
        // A link that leads nowhere is replaced like any other name.
        std::error_code unresolved;
        auto resolved = std::filesystem::canonical(path, unresolved);
        // The folder is then that of the resolved file, so the temporary file lands on the file
        // system where the rename happens.
        if (!unresolved) target = resolved;
    }
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");

    mode_t mode = options.mode & 07777;
    if (options.applyUmask) mode &= ~currentUmask();
    struct stat existing {};
    const bool keep = options.keepExistingModeAndOwner && ::lstat(target.c_str(), &existing) == 0 &&
                      S_ISREG(existing.st_mode);
    // Overrides the umask as well: the old file's bits are taken as they are.
    if (keep) mode = existing.st_mode & 07777;

    std::string temp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    // Fills in the X's in place, so `temp` holds the real name from here on.
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return fail(error, "mkostemp " + temp);
    auto abandon = [&](const std::string& what) {
        const int saved = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        errno = saved;
        return fail(error, what);
    };
    if (!writeAll(fd, bytes)) return abandon("write");
    // Owner before mode: a change of owner clears set-id bits.
    if (keep && (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) &&
        ::fchown(fd, existing.st_uid, existing.st_gid) != 0)
        return abandon("fchown");
    if (::fchmod(fd, mode) != 0) return abandon("fchmod");
    if (::fsync(fd) != 0) return abandon("fsync");
    // Does not use abandon(), which would close the descriptor a second time.
    if (::close(fd) != 0) {
        const int saved = errno;
        ::unlink(temp.c_str());
        errno = saved;
        return fail(error, "close");
    }
    if (!options.replaceExisting) {
        // link() does the same where the file system lacks RENAME_NOREPLACE.
        int moved = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
        if (moved != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // link() fails with EEXIST if the target exists, so it never overwrites; the temporary
            // name goes either way.
            moved = ::link(temp.c_str(), target.c_str());
            const int saved = errno;
            ::unlink(temp.c_str());
            errno = saved;
        }
        if (moved != 0) {
            const int saved = errno;
            ::unlink(temp.c_str());
            errno = saved;
            return fail(error, "rename");
        }
    } else if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int saved = errno;
        ::unlink(temp.c_str());
        if (saved == EBUSY && options.rewriteMountPointInPlace) return rewriteInPlace(target, bytes, error);
        errno = saved;
        return fail(error, "rename");
    }
    // The new name is an entry in the folder, and syncing the folder is what lets it survive a
    // crash.
    const int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd >= 0) {
        ::fsync(dirfd);
        ::close(dirfd);
    }
    return true;
}

} // namespace platform
