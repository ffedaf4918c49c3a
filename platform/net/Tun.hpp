// Linux TUN devices standing in for utun: layer-3 packets without a packet-information header.
#pragma once

#include <string>

#include <sys/types.h>

namespace platform {

// Creates the persistent TUN interface `name` and returns a descriptor attached to it (blocking,
// close-on-exec), or -errno. An existing interface of that name, attached or not, counts as
// taken (EBUSY), so a unit is never shared. The device outlives its descriptors, so that the
// VPN process can attach to it by name after the descriptor was handed on and closed;
// removeTun takes it away.
int openTun(const std::string& name);

// Removes a TUN interface made by openTun; 0 or an errno value (ENODEV when it is gone).
int removeTun(const std::string& name);

// Whether a process of that user and group, with no supplementary groups, can open
// /dev/net/tun; tried in a forked child, so false unless the caller may switch to them.
bool canOpenTunDeviceAs(uid_t user, gid_t group);

}  // namespace platform
