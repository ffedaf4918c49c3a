// DH parameter files, DER and PEM: either DH parameters or nullptr, never a crash.
#include <cstdint>
#include <cstdlib>
#include <span>

#include <openssl/evp.h>

#include "CorvantisCrypto/PKI/PKIHelpers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvantis::crypto::PKIBuilder;
  const std::span<const std::uint8_t> input(data, size);
  for (EVP_PKEY* parameters : {decodeDHParametersDER(input), decodeDHParametersPEM(input)}) {
    if (parameters != nullptr && EVP_PKEY_get_base_id(parameters) != EVP_PKEY_DH) std::abort();
    EVP_PKEY_free(parameters);
  }
  return 0;
}
