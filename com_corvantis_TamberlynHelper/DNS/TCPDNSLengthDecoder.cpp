#include "com_corvantis_TamberlynHelper/DNS/TCPDNSLengthDecoder.hpp"

namespace tamberlyn::helper::dns {

std::vector<DNSMessageBuffer> TCPDNSLengthDecoder::decode(DNSMessageBuffer& buffer) {
  std::vector<DNSMessageBuffer> messages;
  while (true) {
    std::size_t start = buffer.readerIndex();
    auto length = buffer.readUInt16();
    if (!length) break;
    auto message = buffer.readBytes(*length);
    if (!message) {
      buffer.moveReaderIndex(start);
      break;
    }
    messages.emplace_back(std::move(*message));
  }
  return messages;
}

}  // namespace tamberlyn::helper::dns
