// A ByteBuffer that reuses the space consuming reads free: the buffered bytes run from
// startIndex() forward and wrap from the last storage byte to the first.
#pragma once

#include "CorvantisCore/Core/ByteBuffer.hpp"

namespace corvantis {

class CircularByteBuffer : public ByteBuffer {
 public:
  CircularByteBuffer(std::int64_t size, Endianness endianness);

  // An offset beyond the buffered bytes, or a negative one, appends.
  bool write(const void* bytes, std::int64_t length, std::int64_t offset, bool append) override;
  using ByteBuffer::write;

 protected:
  bool read(void* into, std::int64_t length, bool peek) override;
};

}  // namespace corvantis
