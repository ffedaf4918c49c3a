#pragma once

// The socket filter of a TUN device: the web-request child's own packets to and from the
// tunnel, on one end of a datagram socket pair, beside the kernel's traffic on the same
// device and address. Debian's openvpn has none, so the adapter, root beside it, stands on
// the device's packet path for the child's flows only:
//
// - out: each datagram from the child that classifyChildDatagram lets through goes to the
//   device over an AF_PACKET socket, which hands it to openvpn as if the kernel had sent it;
// - in: the same socket (outgoing packets ignored, a BPF filter for the device's address and
//   the child's flows, so the kernel's own traffic is not even copied) passes the packets of
//   the child's flows to the child;
// - the kernel, which owns the same address, must not see those packets (it would answer
//   them with resets): table inet "tamberlyn_sf_<device>" drops the flows of its set at
//   prerouting, priority raw, on the device. A flow is in the set, acknowledged by netlink,
//   before its first packet leaves; its local port is bound in the kernel meanwhile, so that
//   the kernel does not pick it for a connection of its own.
//
// Everything goes with the object; a table an earlier run left is replaced.

#include "platform/openvpn/SocketFilterPacket.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct mnl_socket;

namespace platform {

class SocketFilter {
 public:
  static std::string tableName(const std::string& device) { return "tamberlyn_sf_" + device; }
  // Sets up the table and the packet socket; nothing, and the reason, when that fails.
  static std::unique_ptr<SocketFilter> open(const std::string& device, std::string& error);
  // Removes the device's table when one is there.
  static void removeLeftover(const std::string& device);

  ~SocketFilter();
  SocketFilter(const SocketFilter&) = delete;
  SocketFilter& operator=(const SocketFilter&) = delete;

  // Takes the adapter's end of the helper's socket pair.
  void attach(int childFd);
  int childFd() const { return childFd_; }
  int deviceFd() const { return packetFd_; }
  void readChild();
  void readDevice();

  std::size_t flowCount() const { return flows_.size(); }
  std::uint32_t localAddress() const { return localAddress_; }

 private:
  SocketFilter() = default;
  bool addFlow(const SocketFilterFlow& flow);
  bool changeElement(std::uint16_t type, const SocketFilterFlow& flow);

  std::string device_;
  int ifindex_ = 0;
  std::uint32_t localAddress_ = 0;  // network byte order
  std::size_t mtu_ = 0;
  int packetFd_ = -1;
  int childFd_ = -1;
  ::mnl_socket* netlink_ = nullptr;
  std::uint32_t sequence_ = 0;
  // Each flow with the socket that holds its local port.
  std::map<SocketFilterFlow, int> flows_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(65536);
};

}  // namespace platform
