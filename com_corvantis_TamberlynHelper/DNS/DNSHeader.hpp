// The fixed 12-byte header of a DNS message.
#pragma once

#include <cstdint>
#include <string>

#include "com_corvantis_TamberlynHelper/DNS/DNSMessageBuffer.hpp"

namespace tamberlyn::helper::dns {

struct DNSHeader {
  // QR: set in responses. The only flag the model interprets.
  static constexpr std::uint16_t responseFlag = 0x8000;

  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::uint16_t questionCount = 0;
  std::uint16_t answerRecordCount = 0;
  std::uint16_t authorityRecordCount = 0;
  std::uint16_t additionalRecordCount = 0;

  DNSHeader() = default;
  // Reads the six fields; throws DNSError formatErrorHeader "Invalid DNS Header" when the
  // buffer ends first (the read index then stays after the fields already read).
  explicit DNSHeader(DNSMessageBuffer& buffer);

  bool isResponse() const { return (flags & responseFlag) != 0; }

  // Appends the 12 bytes at the write index.
  void write(DNSMessageBuffer& buffer) const;

  // "DNSHeader(id: 1, flags: 256, questionCount: 1, ...)", for log lines.
  std::string description() const;

  bool operator==(const DNSHeader&) const = default;
};

}  // namespace tamberlyn::helper::dns
