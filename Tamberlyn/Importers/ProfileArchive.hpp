// The WatchGuard client archive ("client.wgssl", a gzip-compressed tar), read in memory.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlyn {

struct ProfileArchiveLimits {
    // The archive comes from a server: a few KiB must never become gigabytes in memory.
    std::size_t maxTotal = 16u * 1024u * 1024u;
    std::size_t maxMember = 4u * 1024u * 1024u;
    std::size_t maxMembers = 1024;
};

// The whole gzip stream (one member, trailer checked, nothing after it), or nothing when it is
// malformed or would grow past maxOutput.
std::optional<std::string> gunzipBounded(std::string_view data, std::size_t maxOutput);

// The archive's regular files by member name (the later of equal names counts); folders and
// links are left out. Nothing when the gzip or tar layer is malformed anywhere or a limit is
// passed. Nothing is written to disk: a name like "../x" is only a key.
std::optional<std::map<std::string, std::string>> readProfileArchive(std::string_view archive,
                                                                     const ProfileArchiveLimits& limits = {});

} // namespace tamberlyn
