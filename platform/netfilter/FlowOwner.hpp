#pragma once

// Who opened a flow: the socket that matches the flow's endpoints (NETLINK_SOCK_DIAG), the
// process that holds that socket (a scan of /proc/*/fd behind a small cache), pinned with a
// pidfd so that the audit token names that process and no later one with the same pid.

#include "platform/netfilter/PacketFlow.hpp"
#include "platform/security/SecCode.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <sys/types.h>

namespace platform {

class FlowOwner {
public:
    // The inode of the local socket the flow belongs to; an exact match of both endpoints wins
    // over a socket bound to the local endpoint only (an unconnected UDP socket).
    static std::optional<unsigned long> socketInode(const PacketFlow& flow);
    // Whether the process holds a descriptor of the socket.
    static bool processHoldsSocket(pid_t pid, unsigned long inode);

    std::optional<pid_t> ownerOf(unsigned long inode);
    // An audit token with a fresh pidfd (the caller closes it); nothing when the socket or
    // its owner is gone.
    std::optional<AuditToken> auditToken(const PacketFlow& flow);

private:
    std::mutex mutex_;
    std::map<unsigned long, pid_t> cache_;
};

} // namespace platform
