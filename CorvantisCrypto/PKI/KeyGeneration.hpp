// Fresh private keys made with OpenSSL.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <openssl/types.h>

#include "CorvantisCrypto/PKI/PKIAlgorithms.hpp"

namespace corvantis::crypto {

class OpenSSLKey;

namespace PKIBuilder {

// Checks the algorithm's limits, generates and wraps; throws PKIError.
std::shared_ptr<OpenSSLKey> generateKey(const KeyAlgorithm& algorithm);

// Each returns an EVP_PKEY the caller owns, or throws PKIError.
EVP_PKEY* generateRSAKey(std::int32_t bits);
// `curveName` serves only in messages.
EVP_PKEY* generateECKey(std::int32_t nid, std::string_view curveName);
// An OpenSSL short or long name or a dotted identifier, blanks around it ignored.
EVP_PKEY* generateECKey(std::string_view curveName);
EVP_PKEY* generateEd25519Key();
EVP_PKEY* generateEd448Key();

}  // namespace PKIBuilder
}  // namespace corvantis::crypto
