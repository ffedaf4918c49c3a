#include "platform/net/Tun.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

int openTun(const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return -EINVAL;
  const int fd = ::open("/dev/net/tun", O_RDWR);
  if (fd < 0) return -errno;
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), name.size());
  // IFF_TUN_EXCL refuses a name that exists, where a plain request would join a persistent one.
  request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_TUN_EXCL;
  if (::ioctl(fd, TUNSETIFF, &request) != 0) {
    const int error = errno;
    ::close(fd);
    return -error;
  }
  return fd;
}

}  // namespace platform
