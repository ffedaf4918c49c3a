// The socket-level work under the layer-2 tunnel devices.
//
// A fake-Ethernet pair is a veth pair here: the first end is the interface the system and the
// VPN process see, the peer end is driven through AF_PACKET sockets (one that writes frames
// out of the peer, so they arrive at the first end, and one that captures what the first end
// sends, without the frames we wrote ourselves).
#pragma once

#include <cstdint>
#include <string>

namespace corvantis {

class NetworkInterface_PrivateAPI {
 public:
  // Sets both out parameters to -1 first; a descriptor made before a later step fails stays
  // in its out parameter for the caller to close.
  static bool createSocketsForFeth(std::int32_t* writeFd, std::int32_t* readFd, const std::string& fethAdapterName,
                                   const std::string& fethPairedAdapterName);
  // Moves frames between end 1 of the socket pair and the peer interface until end 0 is closed,
  // a descriptor fails, or stopFd becomes readable. Reads the descriptors once and closes none.
  static void processFethSockets(const std::int32_t* writeFd, const std::int32_t* readFd,
                                 const std::int32_t fethSocketPair[2], int stopFd = -1);
  // Virtual Ethernet devices are TAP devices.
  static bool virtualEthernetSupportAvailable();
};

}  // namespace corvantis
