// Linux TUN devices standing in for utun: layer-3 packets without a packet-information header.
#pragma once

#include <string>

namespace platform {

// Creates the TUN interface `name` and returns its descriptor (blocking mode, close-on-exec
// off, as a kernel-control socket would be), or -errno. An existing interface of that name,
// attached or not, counts as taken (EBUSY), so a unit is never shared. The interface goes away
// when the last descriptor closes.
int openTun(const std::string& name);

}  // namespace platform
