#include "platform/net/Tun.hpp"

#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/net/Netlink.hpp"

namespace platform {

namespace {

int attach(const std::string& name, short flags) {
  if (name.empty() || name.size() >= IFNAMSIZ) return -EINVAL;
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -errno;
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), name.size());
  request.ifr_flags = flags;
  if (::ioctl(fd, TUNSETIFF, &request) != 0) {
    const int error = errno;
    ::close(fd);
    return -error;
  }
  return fd;
}

}  // namespace

int openTun(const std::string& name) {
  // IFF_TUN_EXCL refuses a name that exists, where a plain request would join a persistent one.
  const int fd = attach(name, IFF_TUN | IFF_NO_PI | IFF_TUN_EXCL);
  if (fd < 0) return fd;
  if (::ioctl(fd, TUNSETPERSIST, 1) != 0) {
    const int error = errno;
    ::close(fd);
    return -error;
  }
  return fd;
}

int removeTun(const std::string& name) {
  const int rc = deleteLink(name);
  if (rc == 0 || rc == ENODEV) return rc;
  // Kernels without link deletion for TUN: attach and drop persistence instead.
  const int fd = attach(name, IFF_TUN | IFF_NO_PI);
  if (fd < 0) return -fd;
  const int result = ::ioctl(fd, TUNSETPERSIST, 0) == 0 ? 0 : errno;
  ::close(fd);
  return result;
}

bool canOpenTunDeviceAs(uid_t user, gid_t group) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(group) != 0 || setuid(user) != 0) _exit(1);
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    _exit(fd >= 0 ? 0 : 1);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace platform
