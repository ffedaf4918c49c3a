// Small OpenSSL steps shared by the PKI builder.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include <openssl/types.h>

#include "CorvantisCore/Core/Data.hpp"

namespace corvantis::crypto::PKIBuilder {

// One RAND_bytes call over the first `count` bytes of `bytes`; its result (1 on success). A count
// that is negative or larger than `bytes` fills nothing and gives 0.
int fillRandomBytes(Data& bytes, std::int32_t count);

// DH parameters only, the whole input one encoding (PKCS#3 DER) or the first PEM block; nullptr
// otherwise. The caller frees the result.
EVP_PKEY* decodeDHParametersDER(std::span<const std::uint8_t> data);
EVP_PKEY* decodeDHParametersPEM(std::span<const std::uint8_t> data);

// Stored as a generation context's application data; `callback` gets OpenSSL's two progress
// values, and 0 from it stops the generation.
struct DiffieHellmanGenerationCallbackContext {
  std::function<std::int32_t(std::int32_t, std::int32_t)> callback;
  bool wasCancelled = false;
};

// An EVP_PKEY_gen_cb: 0 for no context, 1 to go on (also when no application data is stored).
int keyGenerationProgressCallback(EVP_PKEY_CTX* context);

}  // namespace corvantis::crypto::PKIBuilder
