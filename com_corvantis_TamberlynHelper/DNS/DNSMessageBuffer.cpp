#include "com_corvantis_TamberlynHelper/DNS/DNSMessageBuffer.hpp"

#include <algorithm>

namespace tamberlyn::helper::dns {

DNSMessageBuffer::DNSMessageBuffer(Data bytes) : bytes_(std::move(bytes)) {}

DNSMessageBuffer::DNSMessageBuffer(std::span<const std::uint8_t> bytes)
    : bytes_(bytes.begin(), bytes.end()) {}

void DNSMessageBuffer::moveReaderIndex(std::size_t to) { readerIndex_ = std::min(to, bytes_.size()); }

std::optional<std::uint8_t> DNSMessageBuffer::readUInt8() {
  if (readableBytes() < 1) return std::nullopt;
  return bytes_[readerIndex_++];
}

std::optional<std::uint16_t> DNSMessageBuffer::readUInt16() {
  if (readableBytes() < 2) return std::nullopt;
  std::uint16_t value = static_cast<std::uint16_t>((bytes_[readerIndex_] << 8) | bytes_[readerIndex_ + 1]);
  readerIndex_ += 2;
  return value;
}

std::optional<std::uint32_t> DNSMessageBuffer::readUInt32() {
  if (readableBytes() < 4) return std::nullopt;
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | bytes_[readerIndex_ + i];
  readerIndex_ += 4;
  return value;
}

std::optional<Data> DNSMessageBuffer::readBytes(std::size_t count) {
  if (readableBytes() < count) return std::nullopt;
  auto first = bytes_.begin() + static_cast<std::ptrdiff_t>(readerIndex_);
  Data out(first, first + static_cast<std::ptrdiff_t>(count));
  readerIndex_ += count;
  return out;
}

void DNSMessageBuffer::writeUInt16(std::uint16_t value) {
  bytes_.push_back(static_cast<std::uint8_t>(value >> 8));
  bytes_.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

void DNSMessageBuffer::writeBytes(std::span<const std::uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

std::span<const std::uint8_t> DNSMessageBuffer::readableView() const {
  return std::span<const std::uint8_t>(bytes_).subspan(readerIndex_);
}

Data DNSMessageBuffer::readableData() const {
  auto view = readableView();
  return Data(view.begin(), view.end());
}

void DNSMessageBuffer::discardReadBytes() {
  bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(readerIndex_));
  readerIndex_ = 0;
}

}  // namespace tamberlyn::helper::dns
