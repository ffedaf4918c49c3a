/*
 * Opens the output folder once and copies files into it through that descriptor, so later copies
 * don't depend on the folder's path still leading to the same place.
 */
#include "tools/run/OutputFolder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tamberlynrun {

int openOutputFolder(const std::filesystem::path& folder)
{
    // A failure to create shows up in the open below, whose result and errno the caller gets.
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool copyOut(const std::filesystem::path& from, int folder, const std::string& name,
             const std::optional<std::pair<uid_t, gid_t>>& owner)
{
    const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return false;
    struct stat info {};
    bool copied = ::fstat(in, &info) == 0 && S_ISREG(info.st_mode);
    // A new file: an old one may be a link, or a hard link to a file that is not the user's.
    if (copied && ::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) copied = false;
    // O_EXCL makes this fail if the name has reappeared since the unlink.
    const int out = copied ? ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644) : -1;
    copied = out >= 0;
    char buffer[65536];
    ssize_t n = 0;
    while (copied && (n = ::read(in, buffer, sizeof buffer)) > 0)
        copied = ::write(out, buffer, static_cast<std::size_t>(n)) == n;
    if (n < 0) copied = false;
    // Ownership changes through the descriptor, after the content is written, so it applies to the
    // file created here whatever the name now refers to.
    if (copied && owner) copied = ::fchown(out, owner->first, owner->second) == 0;
    if (out >= 0) ::close(out);
    ::close(in);
    return copied;
}

} // namespace tamberlynrun
