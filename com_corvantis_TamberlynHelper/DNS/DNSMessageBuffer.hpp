// The bytes of one DNS message (or of a TCP stream being framed), with a read index and a
// write index. Readers consume from the read index; writers append at the write index. Index 0
// is the message's first byte, which is what name pointers count from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "CorvantisCore/Core/Data.hpp"

namespace tamberlyn::helper::dns {

using corvantis::Data;

class DNSMessageBuffer {
 public:
  DNSMessageBuffer() = default;
  // All of `bytes` readable, read index 0.
  explicit DNSMessageBuffer(Data bytes);
  explicit DNSMessageBuffer(std::span<const std::uint8_t> bytes);

  std::size_t readerIndex() const { return readerIndex_; }
  std::size_t writerIndex() const { return bytes_.size(); }
  std::size_t readableBytes() const { return bytes_.size() - readerIndex_; }
  // Clamped to the write index.
  void moveReaderIndex(std::size_t to);

  // Nothing, and the read index unchanged, when too few bytes are readable.
  std::optional<std::uint8_t> readUInt8();
  std::optional<std::uint16_t> readUInt16();
  std::optional<std::uint32_t> readUInt32();
  std::optional<Data> readBytes(std::size_t count);

  void writeUInt16(std::uint16_t value);
  void writeBytes(std::span<const std::uint8_t> bytes);

  // The readable bytes, from the read index to the write index.
  std::span<const std::uint8_t> readableView() const;
  Data readableData() const;
  // Every byte, from index 0 to the write index, whatever has been read.
  const Data& allBytes() const { return bytes_; }

  // Drops the bytes before the read index; the read index becomes 0.
  void discardReadBytes();

 private:
  Data bytes_;
  std::size_t readerIndex_ = 0;
};

}  // namespace tamberlyn::helper::dns
