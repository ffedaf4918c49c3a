#include "platform/openvpn/TapRelay.hpp"

#include <fcntl.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace platform {

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Attaches to (or makes) the TAP device `name`; the descriptor or -errno.
int attachTap(const std::string& name, short extra) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -errno;
  ifreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  request.ifr_flags = static_cast<short>(IFF_TAP | IFF_NO_PI | extra);
  if (::ioctl(fd, TUNSETIFF, &request) != 0) {
    const int error = errno;
    ::close(fd);
    return -error;
  }
  return fd;
}

void removeTap(const std::string& name) {
  const int fd = attachTap(name, 0);
  if (fd < 0) return;
  ::ioctl(fd, TUNSETPERSIST, 0);
  ::close(fd);
}

}  // namespace

std::unique_ptr<TapRelay> TapRelay::open(int frameDescriptor, std::optional<uid_t> owner, std::string& error) {
  std::unique_ptr<TapRelay> relay(new TapRelay());
  relay->frames_ = frameDescriptor;
  // One device per adapter process: the pid names it.
  const std::string name = "tmbr" + std::to_string(::getpid() % 100000000);
  const int fd = attachTap(name, IFF_TUN_EXCL);
  if (fd < 0) {
    error = "cannot make the TAP device " + name + ": " + std::strerror(-fd);
    return nullptr;
  }
  const bool persistent = ::ioctl(fd, TUNSETPERSIST, 1) == 0 && (!owner || ::ioctl(fd, TUNSETOWNER, *owner) == 0);
  ::close(fd);
  relay->name_ = name;
  if (!persistent) {
    error = "cannot keep the TAP device " + name + ": " + std::strerror(errno);
    return nullptr;
  }
  // Neither addresses of its own nor router solicitations: only the frames it carries.
  std::ofstream("/proc/sys/net/ipv6/conf/" + name + "/disable_ipv6") << "1\n";

  const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq flags{};
  std::strncpy(flags.ifr_name, name.c_str(), IFNAMSIZ - 1);
  bool up = control >= 0 && ::ioctl(control, SIOCGIFFLAGS, &flags) == 0;
  flags.ifr_flags = static_cast<short>(flags.ifr_flags | IFF_UP);
  up = up && ::ioctl(control, SIOCSIFFLAGS, &flags) == 0;
  if (control >= 0) ::close(control);
  if (!up) {
    error = "cannot bring the TAP device " + name + " up: " + std::strerror(errno);
    return nullptr;
  }

  relay->packets_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL));
  sockaddr_ll link{};
  link.sll_family = AF_PACKET;
  link.sll_protocol = htons(ETH_P_ALL);
  link.sll_ifindex = static_cast<int>(if_nametoindex(name.c_str()));
  if (relay->packets_ < 0 || link.sll_ifindex == 0 ||
      ::bind(relay->packets_, reinterpret_cast<sockaddr*>(&link), sizeof link) != 0 || ::pipe2(relay->wake_, O_CLOEXEC) != 0) {
    error = "cannot open the packet socket of " + name + ": " + std::strerror(errno);
    return nullptr;
  }
  ::fcntl(relay->frames_, F_SETFL, ::fcntl(relay->frames_, F_GETFL) | O_NONBLOCK);
  relay->thread_ = std::thread([raw = relay.get()] { raw->run(); });
  return relay;
}

TapRelay::~TapRelay() {
  if (thread_.joinable()) {
    const char stop = 1;
    (void)!::write(wake_[1], &stop, 1);
    thread_.join();
  }
  closeFd(packets_);
  closeFd(frames_);
  closeFd(wake_[0]);
  closeFd(wake_[1]);
  if (!name_.empty()) removeTap(name_);
}

void TapRelay::run() {
  // A frame of the largest MTU either side may use.
  std::string buffer(65536, '\0');
  while (true) {
    pollfd fds[3] = {{packets_, POLLIN, 0}, {frames_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents) return;
    if (fds[0].revents & POLLIN) {
      // What openvpn wrote to its device arrives here as received; our own sends come back as
      // outgoing and stay.
      while (true) {
        sockaddr_ll from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(packets_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n <= 0) break;
        if (from.sll_pkttype == PACKET_OUTGOING) continue;
        (void)!::write(frames_, buffer.data(), static_cast<std::size_t>(n));
      }
    }
    if (fds[1].revents & (POLLHUP | POLLERR)) return;  // the helper closed its side
    if (fds[1].revents & POLLIN) {
      while (true) {
        const ssize_t n = ::read(frames_, buffer.data(), buffer.size());
        if (n == 0) return;
        if (n < 0) break;
        (void)!::send(packets_, buffer.data(), static_cast<std::size_t>(n), 0);
      }
    }
  }
}

}  // namespace platform
