// A network namespace of the test process's own with only its loopback up, so that a test can
// listen on a fixed loopback port (and children it starts can reach it) beside every other
// test and program on the host. The namespace goes with the process. Call it before the
// process starts threads: threads made before keep the host's network.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace testsupport {

namespace detail {
inline bool makePrivateLoopback()
{
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return false;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    close(fd);
    return up;
}
} // namespace detail

// False when not root or the namespace could not be made. Once per process; later calls say
// how the first went.
inline bool enterPrivateLoopback()
{
    static const bool entered = detail::makePrivateLoopback();
    return entered;
}

} // namespace testsupport
