#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <sys/types.h>

namespace platform {

// What a replacement does about the file and the link it finds, and what the new file gets.
struct AtomicWriteOptions {
    // The new file's permission bits.
    mode_t mode = 0600;
    // `mode` filtered by the process's umask, as for a file made with open().
    bool applyUmask = false;
    // A regular file already there passes on its mode and owner in place of `mode`; a failure
    // to give the new file that owner fails the write.
    bool keepExistingModeAndOwner = false;
    // A symbolic link at the path: replaced by the new file (false), or followed, so that the
    // link stays and the file it names is replaced (true).
    bool followSymbolicLinks = false;
    // A file that is a mount point of its own cannot be renamed over: its contents are then
    // rewritten where it is (readers may see that half written), never through a link.
    bool rewriteMountPointInPlace = false;
    // False: only a new file is made; one that is there (or appears meanwhile) stays as it is
    // and the write fails with errno EEXIST.
    bool replaceExisting = true;
};

// Replaces `path` with `bytes` so that readers (and a crash at any moment) see either the
// old file or the new one: a temporary file in the same folder, fsync, rename, fsync of the
// folder; interrupted calls are retried. Returns false and leaves the old file untouched on
// any failure; errno and `error` then say why.
bool writeFileAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                         const AtomicWriteOptions& options, std::string* error = nullptr);

// The new file gets `mode` (the umask does not apply); a link at the path is replaced.
inline bool writeFileAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, mode_t mode,
                                std::string* error = nullptr)
{
    return writeFileAtomically(path, bytes, AtomicWriteOptions{.mode = mode}, error);
}

} // namespace platform
