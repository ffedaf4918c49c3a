// Replacing a file so that a crash at any moment leaves the old contents or the new ones.
#pragma once

#include <cstdint>
#include <filesystem>

#include "CorvantisCore/Core/Data.hpp"

namespace corvantis::internal {

// Writes the bytes to a new file in the same folder, flushes it to the disk and renames it
// over `path`, then flushes the folder. A regular file already at `path` passes on its mode
// and owner; otherwise the new file gets `permissions` filtered by the umask. A symbolic link
// at `path` is replaced, not followed. False on any failure, the old file untouched.
bool replaceFileAtomically(const std::filesystem::path& path, const Data& bytes, std::uint16_t permissions);

}  // namespace corvantis::internal
