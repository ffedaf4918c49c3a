#include "CorvantisCrypto/PKI/DiffieHellmanParameters.hpp"

#include <limits>
#include <optional>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "CorvantisCrypto/Certificates/OpenSSL.hpp"
#include "CorvantisCrypto/Certificates/TextHelpers.hpp"
#include "CorvantisCrypto/Certificates/DERHelpers.hpp"
#include "CorvantisCrypto/PKI/HashMix.hpp"
#include "CorvantisCrypto/PKI/OpenSSLPointers.hpp"
#include "CorvantisCrypto/PKI/PKIError.hpp"
#include "CorvantisCrypto/PKI/PKIHelpers.hpp"

namespace corvantis::crypto {

OpenVPNDiffieHellmanParameters encodeParameters(EVP_PKEY* parameters) {
  unsigned char* buffer = nullptr;
  const int length = i2d_KeyParams(parameters, &buffer);
  if (length < 1 || buffer == nullptr) {
    OPENSSL_free(buffer);
    throw PKIError::opensslFailure("Unable to encode DH parameters DER");
  }
  Data der(buffer, buffer + length);
  OPENSSL_free(buffer);
  auto pem = PKIBuilder::dhParametersPEM(parameters);
  if (!pem) throw PKIError::opensslFailure("Unable to encode DH parameters PEM");
  const int bits = EVP_PKEY_get_bits(parameters);
  return OpenVPNDiffieHellmanParameters(std::move(der), std::move(*pem), bits < 0 ? 0 : bits);
}

OpenVPNDiffieHellmanParameters PKIBuilder::encodeDHParameters(EVP_PKEY* parameters) {
  return encodeParameters(parameters);
}

std::optional<std::string> PKIBuilder::dhParametersPEM(EVP_PKEY* parameters) {
  const OwnedBIO bio = newMemoryBIO();
  if (!bio || PEM_write_bio_Parameters(bio.get(), parameters) != 1) return std::nullopt;
  const auto bytes = collectMemoryBIO(bio.get());
  if (!bytes || !isValidUTF8(*bytes)) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

void PKIBuilder::validateDHParameters(EVP_PKEY* parameters) {
  const OwnedKeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, parameters, nullptr));
  if (!context) throw PKIError::opensslFailure("Unable to allocate DH validation context");
  const int result = EVP_PKEY_param_check(context.get());
  if (result < 0) throw PKIError::opensslFailureWithQueue("Unable to validate DH parameters");
  if (result != 1) throw PKIError::invalidInput("DH parameters failed validation");
}

EVP_PKEY* PKIBuilder::generateDHParameters(std::int64_t bitLength, std::int64_t generator,
                                           const OpenVPNDiffieHellmanParameters::Progress& progress) {
  OpenSSL::loadProviders();
  if (bitLength > std::numeric_limits<std::int32_t>::max())
    throw PKIError::invalidInput("DH parameter bit length is too large");
  if (generator > std::numeric_limits<std::int32_t>::max()) throw PKIError::invalidInput("DH generator is too large");
  const OwnedKeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
  if (!context) throw PKIError::opensslFailure("Unable to allocate DH parameter generation context");
  std::optional<DiffieHellmanGenerationCallbackContext> callback;
  // The callback context leaves the generation context before either goes.
  struct Detach {
    EVP_PKEY_CTX* context;
    bool attached = false;
    ~Detach() {
      if (!attached) return;
      EVP_PKEY_CTX_set_cb(context, nullptr);
      EVP_PKEY_CTX_set_app_data(context, nullptr);
    }
  } detach{context.get()};
  if (EVP_PKEY_paramgen_init(context.get()) != 1)
    throw PKIError::opensslFailureWithQueue("Unable to initialize DH parameter generation");
  if (progress) {
    callback.emplace(DiffieHellmanGenerationCallbackContext{progress, false});
    EVP_PKEY_CTX_set_app_data(context.get(), &*callback);
    EVP_PKEY_CTX_set_cb(context.get(), keyGenerationProgressCallback);
    detach.attached = true;
  }
  int bits = static_cast<int>(bitLength);
  int base = static_cast<int>(generator);
  const OSSL_PARAM parameters[] = {
      OSSL_PARAM_construct_int(OSSL_PKEY_PARAM_FFC_PBITS, &bits),
      OSSL_PARAM_construct_int(OSSL_PKEY_PARAM_DH_GENERATOR, &base),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_PKEY_CTX_set_params(context.get(), parameters) != 1)
    throw PKIError::opensslFailureWithQueue("Unable to configure DH parameter generation");
  EVP_PKEY* generated = nullptr;
  if (EVP_PKEY_paramgen(context.get(), &generated) == 1 && generated != nullptr) {
    OwnedKey owned(generated);
    validateDHParameters(owned.get());
    return owned.release();
  }
  EVP_PKEY_free(generated);
  if (callback && callback->wasCancelled) throw PKIError::opensslFailure("DH parameter generation cancelled by callback");
  throw PKIError::opensslFailureWithQueue("Unable to generate DH parameters");
}

OpenVPNDiffieHellmanParameters OpenVPNDiffieHellmanParameters::fromDerData(std::span<const std::uint8_t> derData) {
  OpenSSL::loadProviders();
  const OwnedKey parameters(PKIBuilder::decodeDHParametersDER(derData));
  if (!parameters) throw PKIError::invalidInput("Invalid DH parameters DER");
  PKIBuilder::validateDHParameters(parameters.get());
  return PKIBuilder::encodeDHParameters(parameters.get());
}

OpenVPNDiffieHellmanParameters OpenVPNDiffieHellmanParameters::fromPemString(std::string_view pemString) {
  OpenSSL::loadProviders();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(pemString.data());
  const OwnedKey parameters(isValidUTF8(pemString) ? PKIBuilder::decodeDHParametersPEM({bytes, pemString.size()})
                                                   : nullptr);
  if (!parameters) throw PKIError::invalidInput("Invalid DH parameters PEM");
  PKIBuilder::validateDHParameters(parameters.get());
  return PKIBuilder::encodeDHParameters(parameters.get());
}

OpenVPNDiffieHellmanParameters OpenVPNDiffieHellmanParameters::generate(std::int64_t bitLength,
                                                                        std::int64_t generator,
                                                                        const Progress& progress) {
  if (bitLength < 2048) throw PKIError::invalidInput("DH parameter generation requires at least 2048 bits");
  if (generator < 1) throw PKIError::invalidInput("DH generator must be positive");
  const OwnedKey parameters(PKIBuilder::generateDHParameters(bitLength, generator, progress));
  return PKIBuilder::encodeDHParameters(parameters.get());
}

}  // namespace corvantis::crypto

std::size_t std::hash<corvantis::crypto::OpenVPNDiffieHellmanParameters>::operator()(
    const corvantis::crypto::OpenVPNDiffieHellmanParameters& value) const noexcept {
  using namespace corvantis::crypto;
  std::size_t seed = hashBytes(value.derData());
  seed = hashMix(seed, std::hash<std::string>()(value.pemString()));
  return hashMix(seed, std::hash<std::int64_t>()(value.bitLength()));
}
