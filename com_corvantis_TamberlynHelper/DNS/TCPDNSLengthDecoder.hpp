// Splits a TCP byte stream into DNS messages, each preceded by its length in two bytes
// (big-endian). Whoever feeds it appends each read to one accumulating buffer, calls decode(),
// and drops the stream once the unfinished rest exceeds accumulationLimit.
//
//   stream.writeBytes(received);
//   for (auto& message : decoder.decode(stream)) handle(message);
//   stream.discardReadBytes();
#pragma once

#include <vector>

#include "com_corvantis_TamberlynHelper/DNS/DNSMessageBuffer.hpp"

namespace tamberlyn::helper::dns {

class TCPDNSLengthDecoder {
 public:
  // The most a stream may hold back without completing a frame.
  static constexpr std::size_t accumulationLimit = 65536;

  // Always 2; the decoding step reads two bytes whatever it holds.
  int lengthFieldLength = 2;

  // Takes every complete frame from the readable bytes, in order, each as a buffer of its own
  // starting at index 0. An incomplete frame, length bytes included, stays readable.
  std::vector<DNSMessageBuffer> decode(DNSMessageBuffer& buffer);
  // At the end of the stream: the same rule; an unfinished frame is left where it is.
  std::vector<DNSMessageBuffer> decodeLast(DNSMessageBuffer& buffer) { return decode(buffer); }
};

}  // namespace tamberlyn::helper::dns
