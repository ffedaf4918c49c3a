#pragma once

// Which processes hold the other end of a connected Unix stream socket: the kernel's socket
// diagnostics (sock_diag, UNIX_DIAG_PEER) name the peer's socket, and the descriptor links in
// /proc/<pid>/fd ("socket:[<inode>]") name whoever holds it.

#include "platform/foundation/PropertyList.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace platform {

// The inode of a descriptor link's text "socket:[<inode>]"; nothing for any other text.
std::optional<std::uint32_t> socketInodeFromLink(std::string_view link);

// The request asking the kernel for the peer of the Unix socket `inode`, and the peer's inode
// from its reply; nothing for a reply that does not answer it.
Data unixPeerRequest(std::uint32_t inode, std::uint32_t sequence);
std::optional<std::uint32_t> unixPeerFromReply(std::span<const std::uint8_t> reply, std::uint32_t inode,
                                               std::uint32_t sequence);

// The inode of the socket at the other end of the connected Unix socket `inode` (of this
// process's network namespace), or `fd` (of any).
std::optional<std::uint32_t> unixPeerOf(std::uint32_t inode);
std::optional<std::uint32_t> unixPeerInode(int fd);

// The processes whose descriptor tables hold the socket `inode`, among those this process may
// look into; nothing when /proc cannot be read.
std::optional<std::vector<pid_t>> socketHolders(std::uint32_t inode);

// True when the process `pid` holds the socket `inode` (or the other end of `fd`) and no other
// process does. A second holder is waited out for a moment: a fork of the peer holds its
// descriptors until it execs.
bool aloneHoldsSocket(std::uint32_t inode, pid_t pid);
bool peerAloneHoldsSocket(int fd, pid_t pid);

} // namespace platform
