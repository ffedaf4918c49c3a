#include "CorvantisCore/Core/CircularByteBuffer.hpp"

#include <cstring>

namespace corvantis {

CircularByteBuffer::CircularByteBuffer(std::int64_t size, Endianness endianness)
    : ByteBuffer(size, endianness) {}

bool CircularByteBuffer::write(const void* bytes, std::int64_t length, std::int64_t offset,
                               bool append) {
  auto lock = lockForAccess();
  std::int64_t position = append ? bufferLength_ : offset;
  if (position < 0 || position > bufferLength_) position = bufferLength_;
  if (length == 0) return true;
  if (length < 0) return false;
  if (length > size_ - position) return false;

  std::int64_t first;
  if (position == bufferLength_) {
    first = endIndex_;
  } else {
    first = startIndex_ + position;
    if (first >= size_) first -= size_;
  }

  auto* source = static_cast<const std::uint8_t*>(bytes);
  std::int64_t newEnd;
  if (first + length <= size_) {
    std::memcpy(rawData_.get() + first, source, static_cast<std::size_t>(length));
    newEnd = first + length == size_ ? 0 : first + length;
  } else {
    const std::int64_t tail = size_ - first;
    std::memcpy(rawData_.get() + first, source, static_cast<std::size_t>(tail));
    std::memcpy(rawData_.get(), source + tail, static_cast<std::size_t>(length - tail));
    newEnd = length - tail;
  }

  if (position + length > bufferLength_) {
    endIndex_ = newEnd;
    bufferLength_ = position + length;
  }
  return true;
}

bool CircularByteBuffer::read(void* into, std::int64_t length, bool peek) {
  if (length < 1 || length > bufferLength_) return false;
  auto* destination = static_cast<std::uint8_t*>(into);
  std::int64_t newStart;
  if (startIndex_ + length <= size_) {
    std::memcpy(destination, rawData_.get() + startIndex_, static_cast<std::size_t>(length));
    newStart = startIndex_ + length == size_ ? 0 : startIndex_ + length;
  } else {
    const std::int64_t tail = size_ - startIndex_;
    std::memcpy(destination, rawData_.get() + startIndex_, static_cast<std::size_t>(tail));
    std::memcpy(destination + tail, rawData_.get(), static_cast<std::size_t>(length - tail));
    newStart = length - tail;
  }
  if (peek) return true;
  startIndex_ = newStart;
  bufferLength_ -= length;
  return true;
}

}  // namespace corvantis
