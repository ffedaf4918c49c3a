#include "CorvantisCrypto/PKI/KeyGeneration.hpp"

#include <limits>
#include <string>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>

#include "CorvantisCrypto/Certificates/Key.hpp"
#include "CorvantisCrypto/Certificates/KeyBacking.hpp"
#include "CorvantisCrypto/Certificates/OpenSSL.hpp"
#include "CorvantisCrypto/Certificates/OpenSSLECCurveDescriptor.hpp"
#include "CorvantisCrypto/Certificates/OpenSSLKey.hpp"
#include "CorvantisCrypto/PKI/PKIError.hpp"

namespace corvantis::crypto {

namespace {

struct ContextDeleter {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Context = std::unique_ptr<EVP_PKEY_CTX, ContextDeleter>;
using OwnedKey = std::unique_ptr<EVP_PKEY, KeyDeleter>;

std::string inQuotes(std::string_view name) { return "'" + std::string(name) + "'"; }

bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

EVP_PKEY* generateSimple(int id, const std::string& name) {
  Context context(EVP_PKEY_CTX_new_id(id, nullptr));
  if (!context) throw PKIError::opensslFailureWithQueue("Unable to allocate " + name + " generation context");
  if (EVP_PKEY_keygen_init(context.get()) != 1)
    throw PKIError::opensslFailureWithQueue("Unable to initialize " + name + " key generation");
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_keygen(context.get(), &key) != 1 || key == nullptr) {
    EVP_PKEY_free(key);
    throw PKIError::opensslFailureWithQueue("Unable to generate " + name + " key");
  }
  return key;
}

}  // namespace

EVP_PKEY* PKIBuilder::generateRSAKey(std::int32_t bits) {
  Context context(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
  if (!context) throw PKIError::opensslFailureWithQueue("Unable to allocate RSA generation context");
  if (EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), bits) != 1)
    throw PKIError::opensslFailureWithQueue("Unable to initialize RSA key generation");
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_keygen(context.get(), &key) != 1 || key == nullptr) {
    EVP_PKEY_free(key);
    throw PKIError::opensslFailureWithQueue("Unable to generate RSA key");
  }
  return key;
}

EVP_PKEY* PKIBuilder::generateECKey(std::int32_t nid, std::string_view curveName) {
  const std::string name = inQuotes(curveName);
  Context parameterContext(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
  if (!parameterContext) throw PKIError::opensslFailureWithQueue("Unable to allocate EC generation context");
  if (EVP_PKEY_paramgen_init(parameterContext.get()) != 1 ||
      EVP_PKEY_CTX_set_ec_paramgen_curve_nid(parameterContext.get(), nid) != 1 ||
      EVP_PKEY_CTX_set_ec_param_enc(parameterContext.get(), OPENSSL_EC_NAMED_CURVE) != 1)
    throw PKIError::opensslFailureWithQueue("Unable to initialize EC parameter generation for curve " + name);
  EVP_PKEY* rawParameters = nullptr;
  if (EVP_PKEY_paramgen(parameterContext.get(), &rawParameters) != 1 || rawParameters == nullptr) {
    EVP_PKEY_free(rawParameters);
    throw PKIError::opensslFailureWithQueue("Unable to generate EC parameters for curve " + name);
  }
  const OwnedKey parameters(rawParameters);
  Context keyContext(EVP_PKEY_CTX_new(parameters.get(), nullptr));
  if (!keyContext) throw PKIError::opensslFailureWithQueue("Unable to allocate EC key context");
  if (EVP_PKEY_keygen_init(keyContext.get()) != 1)
    throw PKIError::opensslFailureWithQueue("Unable to initialize EC key generation for curve " + name);
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_keygen(keyContext.get(), &key) != 1 || key == nullptr) {
    EVP_PKEY_free(key);
    throw PKIError::opensslFailureWithQueue("Unable to generate EC key for curve " + name);
  }
  return key;
}

EVP_PKEY* PKIBuilder::generateECKey(std::string_view curveName) {
  const std::string name(trimmed(curveName));
  if (name.empty()) throw PKIError::invalidInput("OpenSSL EC curve name must not be empty");
  const int nid = OBJ_txt2nid(name.c_str());
  if (nid == 0) throw PKIError::invalidInput("Unknown OpenSSL EC curve " + inQuotes(curveName));
  if (!isSupportedCurveNID(nid))
    throw PKIError::unsupported("OpenSSL EC curve " + inQuotes(name) + " is not supported by this OpenSSL build/provider");
  return generateECKey(nid, name);
}

EVP_PKEY* PKIBuilder::generateEd25519Key() { return generateSimple(EVP_PKEY_ED25519, "Ed25519"); }

EVP_PKEY* PKIBuilder::generateEd448Key() { return generateSimple(EVP_PKEY_ED448, "Ed448"); }

std::shared_ptr<OpenSSLKey> PKIBuilder::generateKey(const KeyAlgorithm& algorithm) {
  OpenSSL::loadProviders();
  EVP_PKEY* key = nullptr;
  switch (algorithm.kind) {
    case KeyAlgorithm::Kind::rsa:
      if (algorithm.bits < 2048) throw PKIError::invalidInput("RSA keys smaller than 2048 bits are not supported");
      if (algorithm.exponent != 65537) throw PKIError::invalidInput("Only RSA exponent 65537 is supported");
      if (algorithm.bits > std::numeric_limits<std::int32_t>::max())
        throw PKIError::invalidInput("RSA key size is too large");
      key = generateRSAKey(static_cast<std::int32_t>(algorithm.bits));
      break;
    case KeyAlgorithm::Kind::ec: key = generateECKey(curveNID(algorithm.curve), rawValue(algorithm.curve)); break;
    case KeyAlgorithm::Kind::ecOpenSSL: key = generateECKey(algorithm.named); break;
    case KeyAlgorithm::Kind::ed25519: key = generateEd25519Key(); break;
    case KeyAlgorithm::Kind::ed448: key = generateEd448Key(); break;
  }
  auto wrapped = OpenSSLKey::create(key, Key::KeyClass::privateKey);
  if (!wrapped) throw PKIError::opensslFailure("Unable to create generated key wrapper");
  return wrapped;
}

std::shared_ptr<Key> Key::generate(const KeyAlgorithm& algorithm, PreferredBacking preferredBacking) {
  auto key = fromOpenSSLKey(PKIBuilder::generateKey(algorithm));
  if (!key) throw PKIError::opensslFailure("Unable to wrap generated key");
  if (preferredBacking == PreferredBacking::appleSecurity)
    throw PKIError::opensslFailure("Unable to import generated key into Security.framework");
  return key;
}

}  // namespace corvantis::crypto
