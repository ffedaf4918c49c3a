// Frames one DNS message for TCP: its length in two bytes (big-endian), then its bytes.
#pragma once

#include "com_corvantis_TamberlynHelper/DNS/DNSMessageBuffer.hpp"

namespace tamberlyn::helper::dns {

class TCPDNSLengthEncoder {
 public:
  static constexpr std::size_t maximumMessageLength = 0xFFFF;

  // Appends the framed readable bytes of `message` to `out`. A message longer than 65,535 bytes
  // cannot be framed: std::length_error, and nothing is appended.
  void encode(const DNSMessageBuffer& message, DNSMessageBuffer& out) const;
};

}  // namespace tamberlyn::helper::dns
