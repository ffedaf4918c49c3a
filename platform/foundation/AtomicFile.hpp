#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <sys/types.h>

namespace platform {

// Replaces `path` with `bytes` so that readers (and a crash at any moment) see either the
// old file or the new one: a temporary file in the same folder, fsync, rename, fsync of the
// folder. The new file gets `mode` (the umask does not apply). Returns false and leaves the
// old file untouched on any failure; `error` then says why.
bool writeFileAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, mode_t mode,
                         std::string* error = nullptr);

} // namespace platform
