// A fixed-capacity byte buffer shared between threads.
//
//   corvantis::ByteBuffer buffer(1500, corvantis::ByteBuffer::Endianness::big);
//   buffer.write(data);                       // false, and nothing written, when it does not fit
//   auto head = buffer.peekData(4);           // copies, the buffer keeps its bytes
//
// The storage never grows. A consuming read frees space at the front that a plain ByteBuffer
// never reuses; CircularByteBuffer wraps around instead.
//
// Locking: the write slot takes the buffer's lock itself; the read slot expects its caller to
// hold it (see lockForAccess()). The lock is not recursive.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "CorvantisCore/Core/Data.hpp"

namespace corvantis {

class ByteBuffer {
 public:
  enum class Endianness { big, little };

  static Endianness hostEndianness();
  // hostEndianness(), worked out once.
  static Endianness endiannessHost();

  // size must be at least 1; a smaller one ends the program ("Invalid ByteBuffer size").
  ByteBuffer(std::int64_t size, Endianness endianness);
  virtual ~ByteBuffer();
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  // Number of buffered bytes.
  std::int64_t count() const;
  std::int64_t size() const { return size_; }
  std::int64_t startIndex() const;
  std::int64_t endIndex() const;
  // Recorded for the buffer's users; no operation here consults it.
  Endianness endianness() const { return endianness_; }

  // Appends all of data; false (and nothing written) when it does not fit.
  bool write(const Data& data);
  // A copy of the first `length` buffered bytes, or nothing when fewer are buffered or
  // length < 1.
  std::optional<Data> peekData(std::int64_t length);
  // Appends `length` bytes from the secure generator; false when it fails or they don't fit.
  bool writeSecureRandomBytes(std::int64_t length);

  // Copies `length` bytes to `offset` bytes after the first buffered byte (or after the last
  // one when `append`), overwriting and extending. Takes the lock: never call it with the lock
  // held. False, changing nothing, when the bytes don't fit or the arguments are out of range.
  virtual bool write(const void* bytes, std::int64_t length, std::int64_t offset, bool append);

 protected:
  // Copies the first `length` buffered bytes and consumes them unless `peek`. The caller holds
  // the lock. False, changing nothing, when length < 1 or more than are buffered.
  virtual bool read(void* into, std::int64_t length, bool peek);

  std::unique_lock<std::mutex> lockForAccess() const { return std::unique_lock(accessMutex_); }

  std::uint8_t* rawData() const { return rawData_.get(); }

  std::unique_ptr<std::uint8_t[]> rawData_;
  const std::int64_t size_;
  std::int64_t startIndex_ = 0;
  std::int64_t endIndex_ = 0;
  std::int64_t bufferLength_ = 0;
  const Endianness endianness_;

 private:
  mutable std::mutex accessMutex_;
};

}  // namespace corvantis
