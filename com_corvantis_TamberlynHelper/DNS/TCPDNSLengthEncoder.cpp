#include "com_corvantis_TamberlynHelper/DNS/TCPDNSLengthEncoder.hpp"

#include <stdexcept>

namespace tamberlyn::helper::dns {

void TCPDNSLengthEncoder::encode(const DNSMessageBuffer& message, DNSMessageBuffer& out) const {
  auto bytes = message.readableView();
  if (bytes.size() > maximumMessageLength) {
    throw std::length_error("DNS message of " + std::to_string(bytes.size()) + " bytes is too long for TCP");
  }
  out.writeUInt16(static_cast<std::uint16_t>(bytes.size()));
  out.writeBytes(bytes);
}

}  // namespace tamberlyn::helper::dns
