// The folder the run's pictures go to. The run is root's and the folder the user's, so nothing
// there is written through a link the user could have left in its place.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace tamberlynrun {

// The folder, made when missing, opened as a directory; -1 (with errno) when it is a link or
// no directory.
int openOutputFolder(const std::filesystem::path& folder);

// Copies the regular file `from` into the open `folder` as `name`, a new file in place of what
// was there, given to `owner` (uid, gid) when set. False when it could not be, or `from` is a
// link.
bool copyOut(const std::filesystem::path& from, int folder, const std::string& name,
             const std::optional<std::pair<uid_t, gid_t>>& owner);

} // namespace tamberlynrun
