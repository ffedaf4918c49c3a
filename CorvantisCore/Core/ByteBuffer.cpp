#include "CorvantisCore/Core/ByteBuffer.hpp"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CorvantisCore/Core/SecureRandom.hpp"

namespace corvantis {

ByteBuffer::Endianness ByteBuffer::hostEndianness() {
  return std::endian::native == std::endian::big ? Endianness::big : Endianness::little;
}

ByteBuffer::Endianness ByteBuffer::endiannessHost() {
  static const Endianness host = hostEndianness();
  return host;
}

static std::int64_t checkedSize(std::int64_t size) {
  if (size < 1) {
    std::fputs("Fatal error: Invalid ByteBuffer size\n", stderr);
    std::abort();
  }
  return size;
}

ByteBuffer::ByteBuffer(std::int64_t size, Endianness endianness)
    : size_(checkedSize(size)), endianness_(endianness) {
  // Left uninitialised on purpose: only written bytes are ever read.
  rawData_.reset(new std::uint8_t[static_cast<std::size_t>(size_)]);
}

ByteBuffer::~ByteBuffer() {
  // Waits for an operation still running on another thread before the storage goes.
  auto lock = lockForAccess();
  rawData_.reset();
}

std::int64_t ByteBuffer::count() const {
  auto lock = lockForAccess();
  return bufferLength_;
}

std::int64_t ByteBuffer::startIndex() const {
  auto lock = lockForAccess();
  return startIndex_;
}

std::int64_t ByteBuffer::endIndex() const {
  auto lock = lockForAccess();
  return endIndex_;
}

bool ByteBuffer::write(const Data& data) {
  // Not under the lock: the write slot takes it itself.
  return write(data.data(), static_cast<std::int64_t>(data.size()), 0, true);
}

std::optional<Data> ByteBuffer::peekData(std::int64_t length) {
  auto lock = lockForAccess();
  if (length < 1 || length > bufferLength_) return std::nullopt;
  Data data(static_cast<std::size_t>(length));
  if (!read(data.data(), length, true)) return std::nullopt;
  return data;
}

bool ByteBuffer::writeSecureRandomBytes(std::int64_t length) {
  if (length < 0) return false;
  if (length == 0) return true;
  auto bytes = Random::secureRandomBytes(static_cast<std::size_t>(length));
  if (!bytes) return false;
  return write(bytes->data(), length, 0, true);
}

bool ByteBuffer::write(const void* bytes, std::int64_t length, std::int64_t offset, bool append) {
  auto lock = lockForAccess();
  const std::int64_t position = append ? bufferLength_ : offset;
  if (position < 0 || position > bufferLength_) return false;
  if (length == 0) return true;
  if (length < 0) return false;
  const std::int64_t first = startIndex_ + position;
  // Compared this way round so that a huge length cannot overflow.
  if (length > size_ - first) return false;
  std::memcpy(rawData_.get() + first, bytes, static_cast<std::size_t>(length));
  if (position + length > bufferLength_) {
    endIndex_ = first + length;
    bufferLength_ = position + length;
  }
  return true;
}

bool ByteBuffer::read(void* into, std::int64_t length, bool peek) {
  if (length < 1 || length > bufferLength_) return false;
  std::memcpy(into, rawData_.get() + startIndex_, static_cast<std::size_t>(length));
  if (!peek) {
    startIndex_ += length;
    bufferLength_ -= length;
  }
  return true;
}

}  // namespace corvantis
