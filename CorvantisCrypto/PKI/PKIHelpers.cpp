#include "CorvantisCrypto/PKI/PKIHelpers.hpp"

#include <openssl/rand.h>

namespace corvantis::crypto::PKIBuilder {

int fillRandomBytes(Data& bytes, std::int32_t count) {
  if (count < 0 || static_cast<std::size_t>(count) > bytes.size()) return 0;
  return RAND_bytes(bytes.data(), count);
}

}  // namespace corvantis::crypto::PKIBuilder
