// Decoding whole DER inputs and collecting what OpenSSL wrote into a memory BIO, shared by the
// certificate, key and PKI code.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include <openssl/types.h>

#include "CorvantisCore/Core/Data.hpp"

namespace corvantis::crypto {

// The object only when the decoder consumed every byte: an encoding followed by anything is
// refused (the object is freed). Empty input gives nullptr. The caller owns the result.
template <typename T>
T* decodeDERStrict(std::span<const std::uint8_t> data, T* (*decoder)(T**, const unsigned char**, long),
                   void (*freeObject)(T*)) {
  if (data.empty()) return nullptr;
  const unsigned char* cursor = data.data();
  T* object = decoder(nullptr, &cursor, static_cast<long>(data.size()));
  if (object == nullptr) return nullptr;
  if (cursor == nullptr || cursor != data.data() + data.size()) {
    freeObject(object);
    return nullptr;
  }
  return object;
}

// One BIO_read of `count` bytes into the start of `bytes`; its result, so a short read comes back
// as a smaller count. A count that is negative or larger than `bytes` reads nothing and gives -1.
int readAllFromBIO(Data& bytes, BIO* bio, std::int32_t count);

// Everything a writer put into a memory BIO, or nullopt when it cannot all be read back.
std::optional<Data> collectMemoryBIO(BIO* bio);

}  // namespace corvantis::crypto
