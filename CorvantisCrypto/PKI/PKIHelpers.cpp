#include "CorvantisCrypto/PKI/PKIHelpers.hpp"

#include <limits>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "CorvantisCrypto/Certificates/DERHelpers.hpp"

namespace corvantis::crypto::PKIBuilder {

int fillRandomBytes(Data& bytes, std::int32_t count) {
  if (count < 0 || static_cast<std::size_t>(count) > bytes.size()) return 0;
  return RAND_bytes(bytes.data(), count);
}

namespace {

EVP_PKEY* decodeDHParameters(EVP_PKEY** reuse, const unsigned char** cursor, long length) {
  return d2i_KeyParams(EVP_PKEY_DH, reuse, cursor, length);
}

}  // namespace

EVP_PKEY* decodeDHParametersDER(std::span<const std::uint8_t> data) {
  return decodeDERStrict<EVP_PKEY>(data, decodeDHParameters, EVP_PKEY_free);
}

EVP_PKEY* decodeDHParametersPEM(std::span<const std::uint8_t> data) {
  if (data.empty() || data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return nullptr;
  BIO* bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  if (bio == nullptr) return nullptr;
  EVP_PKEY* parameters = PEM_read_bio_Parameters(bio, nullptr);
  BIO_free(bio);
  if (parameters != nullptr && EVP_PKEY_get_base_id(parameters) != EVP_PKEY_DH) {
    EVP_PKEY_free(parameters);
    return nullptr;
  }
  return parameters;
}

int keyGenerationProgressCallback(EVP_PKEY_CTX* context) {
  if (context == nullptr) return 0;
  auto* generation = static_cast<DiffieHellmanGenerationCallbackContext*>(EVP_PKEY_CTX_get_app_data(context));
  if (generation == nullptr) return 1;
  // OpenSSL 3.0 reads past its progress array for an index equal to its count (0 outside a
  // generation), so only indices below the count are asked for.
  const int count = EVP_PKEY_CTX_get_keygen_info(context, -1);
  const int first = count > 0 ? EVP_PKEY_CTX_get_keygen_info(context, 0) : 0;
  const int second = count > 1 ? EVP_PKEY_CTX_get_keygen_info(context, 1) : 0;
  if (generation->callback && generation->callback(first, second) == 0) {
    generation->wasCancelled = true;
    return 0;
  }
  return 1;
}

}  // namespace corvantis::crypto::PKIBuilder
