#pragma once

// Pieces of the helper's administrative commands that stand on their own.

#include <filesystem>
#include <optional>
#include <string>

namespace tamberlyn::helper {

// Copies the folder `source` (which must be a real folder, not a link) to `destination`, which
// must not exist yet and is made with mode 0700. Nothing is followed: links are copied as
// links, and items that are neither files, folders nor links are left out. False on any
// failure; what was copied stays for the caller to remove.
bool copyFolderWithoutFollowingLinks(const std::filesystem::path& source, const std::filesystem::path& destination);

// A file's text, its encoding detected: UTF-8 (with or without a byte-order mark), UTF-16
// with a byte-order mark, otherwise Latin-1. Nothing when it is not a regular file that can
// be read, or when text with a byte-order mark does not decode, and when the path is not
// absolute or has a link anywhere in it.
std::optional<std::string> readTextFile(const std::filesystem::path& path);

// A random UUID in its standard upper-case form.
std::string randomUUIDString();

} // namespace tamberlyn::helper
