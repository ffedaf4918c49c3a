#include "CorvantisCore/IP/NetworkInterface_PrivateAPI.hpp"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>

namespace corvantis {
namespace {

constexpr std::size_t kBufferSize = 65536;

bool bindToInterface(int fd, int index, std::uint16_t protocol) {
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = protocol;
  address.sll_ifindex = index;
  return bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// Writes what is left of one frame; advances position and length. False on failure; a full
// buffer leaves the rest pending (and with ENOBUFS counts as failure unless tolerated).
bool writeStep(int fd, const std::uint8_t*& position, std::size_t& remaining, bool tolerateNoBuffers) {
  while (remaining > 0) {
    ssize_t n = ::write(fd, position, remaining);
    if (n > 0) {
      position += n;
      remaining -= static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    if (errno == ENOBUFS) return tolerateNoBuffers;
    return false;
  }
  return true;
}

}  // namespace

bool NetworkInterface_PrivateAPI::createSocketsForFeth(std::int32_t* writeFd, std::int32_t* readFd,
                                                       const std::string& fethAdapterName,
                                                       const std::string& fethPairedAdapterName) {
  *writeFd = -1;
  *readFd = -1;
  // Protocol 0: this socket only sends.
  *writeFd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (*writeFd < 0) {
    syslog(LOG_ERR, "Unable to create write socket for %s", fethAdapterName.c_str());
    return false;
  }
  const int peer = static_cast<int>(if_nametoindex(fethPairedAdapterName.c_str()));
  if (peer == 0 || !bindToInterface(*writeFd, peer, 0)) {
    syslog(LOG_ERR, "Unable to bind write socket for %s", fethPairedAdapterName.c_str());
    return false;
  }
  *readFd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (*readFd < 0) return false;
  const int rcvbuf = static_cast<int>(kBufferSize);
  const int one = 1;
  if (setsockopt(*readFd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) != 0) return false;
  setsockopt(*readFd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (!bindToInterface(*readFd, peer, htons(ETH_P_ALL))) return false;
  packet_mreq membership{};
  membership.mr_ifindex = peer;
  membership.mr_type = PACKET_MR_PROMISC;
  if (setsockopt(*readFd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) return false;
  return true;
}

void NetworkInterface_PrivateAPI::processFethSockets(const std::int32_t* writeFd, const std::int32_t* readFd,
                                                     const std::int32_t fethSocketPair[2], int stopFd) {
  const int wire = *writeFd;
  const int capture = *readFd;
  const int pair = fethSocketPair[1];
  std::unique_ptr<std::uint8_t[]> fromPair(new (std::nothrow) std::uint8_t[kBufferSize]);
  std::unique_ptr<std::uint8_t[]> captured(new (std::nothrow) std::uint8_t[kBufferSize]);
  if (!fromPair || !captured) return;

  const std::uint8_t* toWire = nullptr;
  std::size_t toWireLength = 0;
  const std::uint8_t* toPair = nullptr;
  std::size_t toPairLength = 0;

  for (;;) {
    pollfd fds[4];
    nfds_t count = 0;
    fds[count++] = {pair, static_cast<short>((toWireLength == 0 ? POLLIN : 0) | (toPairLength > 0 ? POLLOUT : 0)), 0};
    fds[count++] = {capture, static_cast<short>(toPairLength == 0 ? POLLIN : 0), 0};
    fds[count++] = {wire, static_cast<short>(toWireLength > 0 ? POLLOUT : 0), 0};
    if (stopFd >= 0) fds[count++] = {stopFd, POLLIN, 0};
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stopFd >= 0 && fds[3].revents != 0) return;
    // A descriptor closed under us, or an interface that went away.
    for (nfds_t i = 0; i < 3; ++i)
      if ((fds[i].revents & (POLLNVAL | POLLERR)) != 0) return;
    const bool pairReadable = (fds[0].revents & (POLLIN | POLLHUP)) != 0;
    const bool pairWritable = (fds[0].revents & POLLOUT) != 0;
    const bool captureReadable = (fds[1].revents & POLLIN) != 0;
    const bool wireWritable = (fds[2].revents & POLLOUT) != 0;

    if (wireWritable && toWireLength > 0 && !writeStep(wire, toWire, toWireLength, false)) return;
    if (pairWritable && toPairLength > 0 && !writeStep(pair, toPair, toPairLength, true)) return;

    // Each read of the capture socket is one whole frame.
    if (captureReadable && toPairLength == 0) {
      ssize_t n = ::recv(capture, captured.get(), kBufferSize, 0);
      if (n == 0) return;
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
      } else {
        toPair = captured.get();
        toPairLength = static_cast<std::size_t>(n);
        if (!writeStep(pair, toPair, toPairLength, true)) return;
      }
    }

    if (pairReadable && toWireLength == 0) {
      for (int i = 0; i < 8; ++i) {
        ssize_t n = ::recv(pair, fromPair.get(), kBufferSize, 0);
        if (n == 0) return;  // the VPN process let go of its end
        if (n < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
          return;
        }
        toWire = fromPair.get();
        toWireLength = static_cast<std::size_t>(n);
        if (!writeStep(wire, toWire, toWireLength, false)) return;
        if (toWireLength > 0) break;
      }
    }
  }
}

bool NetworkInterface_PrivateAPI::virtualEthernetSupportAvailable() {
  return ::access("/dev/net/tun", R_OK | W_OK) == 0;
}

}  // namespace corvantis
