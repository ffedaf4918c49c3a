#include "CorvantisCrypto/Certificates/DERHelpers.hpp"

#include <climits>

#include <openssl/bio.h>
#include <openssl/buffer.h>

namespace corvantis::crypto {

int readAllFromBIO(Data& bytes, BIO* bio, std::int32_t count) {
  // BIO_read would write past the end of a smaller buffer.
  if (bio == nullptr || count < 0 || static_cast<std::size_t>(count) > bytes.size()) return -1;
  return BIO_read(bio, bytes.data(), count);
}

std::optional<Data> collectMemoryBIO(BIO* bio) {
  if (bio == nullptr) return std::nullopt;
  BUF_MEM* memory = nullptr;
  // The call answers 1; the length is in the BUF_MEM, not in the answer.
  if (BIO_ctrl(bio, BIO_C_GET_BUF_MEM_PTR, 0, &memory) != 1 || memory == nullptr) return std::nullopt;
  if (memory->length > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  const auto count = static_cast<std::int32_t>(memory->length);
  Data bytes(static_cast<std::size_t>(count));
  // Nothing written is read back as nothing; an empty memory BIO would answer BIO_read with -1.
  if (count == 0) return bytes;
  if (readAllFromBIO(bytes, bio, count) != count) return std::nullopt;
  return bytes;
}

}  // namespace corvantis::crypto
