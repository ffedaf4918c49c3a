// Datagrams the web-request child writes to the socket filter, and packets out of the tunnel:
// a packet let through must be one whole IPv4 TCP or UDP packet from the device's address, and
// the tunnel's answer to it must name the same flow.

#include "platform/openvpn/SocketFilterPacket.hpp"

#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint32_t local = htonl(0x0ae80002);  // 10.232.0.2
  const auto result = classifyChildDatagram(data, size, local, 1500);
  (void)tunnelPacketFlow(data, size, local);
  if (result.verdict != ChildDatagram::Send) return 0;
  const std::size_t header = static_cast<std::size_t>(data[0] & 0x0f) * 4;
  if (size > 1500 || size < header + 8 || (data[0] >> 4) != 4 || (data[9] != IPPROTO_TCP && data[9] != IPPROTO_UDP) ||
      std::memcmp(data + 12, &local, 4) != 0 || result.flow.localPort == 0 || result.flow.remotePort == 0)
    std::abort();
  // The same packet turned round, as the peer answers it.
  std::vector<std::uint8_t> reply(data, data + size);
  std::memcpy(&reply[12], data + 16, 4);
  std::memcpy(&reply[16], data + 12, 4);
  std::memcpy(&reply[header], data + header + 2, 2);
  std::memcpy(&reply[header + 2], data + header, 2);
  auto flow = tunnelPacketFlow(reply.data(), reply.size(), local);
  if (!flow || *flow != result.flow) std::abort();
  return 0;
}
