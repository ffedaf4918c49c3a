// Curve support, found by generating a key on every curve OpenSSL names rather than from a list.
#include <algorithm>
#include <cctype>
#include <string>
#include <unordered_set>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include "CorvantisCrypto/Certificates/Key.hpp"
#include "CorvantisCrypto/Certificates/OpenSSL.hpp"
#include "CorvantisCrypto/Certificates/OpenSSLECCurveDescriptor.hpp"
#include "CorvantisCrypto/Certificates/TextHelpers.hpp"

namespace corvantis::crypto {

namespace {

bool ecProbe(int nid) {
  bool usable = false;
  EVP_PKEY* parameters = nullptr;
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* keyContext = nullptr;
  EVP_PKEY_CTX* parameterContext = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
  if (parameterContext != nullptr && EVP_PKEY_paramgen_init(parameterContext) == 1 &&
      EVP_PKEY_CTX_set_ec_paramgen_curve_nid(parameterContext, nid) == 1 &&
      EVP_PKEY_CTX_set_ec_param_enc(parameterContext, OPENSSL_EC_NAMED_CURVE) == 1 &&
      EVP_PKEY_paramgen(parameterContext, &parameters) == 1 && parameters != nullptr) {
    keyContext = EVP_PKEY_CTX_new(parameters, nullptr);
    usable = keyContext != nullptr && EVP_PKEY_keygen_init(keyContext) == 1 &&
             EVP_PKEY_keygen(keyContext, &key) == 1 && key != nullptr;
  }
  EVP_PKEY_free(key);
  EVP_PKEY_free(parameters);
  EVP_PKEY_CTX_free(keyContext);
  EVP_PKEY_CTX_free(parameterContext);
  return usable;
}

bool edDSAProbe(int nid) {
  bool usable = false;
  EVP_PKEY* key = nullptr;
  EVP_MD_CTX* digestContext = nullptr;
  EVP_PKEY_CTX* keyContext = EVP_PKEY_CTX_new_id(nid, nullptr);
  if (keyContext != nullptr && EVP_PKEY_keygen_init(keyContext) == 1 && EVP_PKEY_keygen(keyContext, &key) == 1 &&
      key != nullptr) {
    digestContext = EVP_MD_CTX_new();
    usable = digestContext != nullptr && EVP_DigestSignInit(digestContext, nullptr, nullptr, nullptr, key) == 1;
  }
  EVP_MD_CTX_free(digestContext);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(keyContext);
  return usable;
}

std::vector<OpenSSLECCurveDescriptor> probeCurves() {
  OpenSSL::loadProviders();
  std::vector<int> nids;
  const std::size_t count = EC_get_builtin_curves(nullptr, 0);
  if (count > 0) {
    std::vector<EC_builtin_curve> curves(count);
    const std::size_t reported = EC_get_builtin_curves(curves.data(), curves.size());
    for (std::size_t i = 0; i < std::min(reported, curves.size()); ++i) {
      const int nid = curves[i].nid;
      if (nid != 0 && std::find(nids.begin(), nids.end(), nid) == nids.end()) nids.push_back(nid);
    }
  }
  std::vector<OpenSSLECCurveDescriptor> usable;
  for (int nid : nids) {
    if (!ecProbe(nid)) continue;
    const char* name = OBJ_nid2sn(nid);
    if (name == nullptr || *name == '\0') continue;
    usable.push_back({nid, name});
  }
  std::stable_sort(usable.begin(), usable.end(),
                   [](const auto& a, const auto& b) { return a.shortName < b.shortName; });
  return usable;
}

struct CurveTables {
  std::vector<OpenSSLECCurveDescriptor> curves;
  std::unordered_set<std::int32_t> nids;
  std::vector<std::string> names;
};

// Function-local statics give the one-time, thread-safe build.
const CurveTables& curveTables() {
  static const CurveTables tables = [] {
    CurveTables t;
    t.curves = probeCurves();
    for (const auto& curve : t.curves) {
      t.nids.insert(curve.nid);
      t.names.push_back(curve.shortName);
    }
    return t;
  }();
  return tables;
}

std::string lowercased(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

const std::vector<OpenSSLECCurveDescriptor>& usableOpenSSLCurves() { return curveTables().curves; }

bool isSupportedCurveNID(std::int32_t nid) {
  if (nid == 0) return false;
  return curveTables().nids.contains(nid);
}

const std::vector<Key::SupportedCurve>& Key::supportedCurves() {
  static const std::vector<SupportedCurve> curves = [] {
    OpenSSL::loadProviders();
    std::vector<SupportedCurve> out;
    if (isSupportedCurveNID(NID_X9_62_prime256v1)) out.push_back(SupportedCurve::secp256r1);
    if (isSupportedCurveNID(NID_secp384r1)) out.push_back(SupportedCurve::secp384r1);
    if (isSupportedCurveNID(NID_secp521r1)) out.push_back(SupportedCurve::secp521r1);
    if (edDSAProbe(NID_ED25519)) out.push_back(SupportedCurve::ed25519);
    if (edDSAProbe(NID_ED448)) out.push_back(SupportedCurve::ed448);
    return out;
  }();
  return curves;
}

std::vector<Key::SupportedCurve> Key::supportedECCurves() {
  std::vector<SupportedCurve> out;
  for (auto curve : supportedCurves()) {
    if (curve != SupportedCurve::ed25519 && curve != SupportedCurve::ed448) out.push_back(curve);
  }
  return out;
}

const std::vector<std::string>& Key::supportedOpenSSLCurveNames() { return curveTables().names; }

bool Key::isCurveSupported(SupportedCurve curve) {
  const auto& curves = supportedCurves();
  return std::find(curves.begin(), curves.end(), curve) != curves.end();
}

bool Key::isCurveSupported(std::string_view name) {
  const std::string_view text = trimmingWhitespaceAndNewlines(name);
  if (text.empty()) return false;
  std::string lower = lowercased(text);
  if (lower == "prime256v1") lower = "secp256r1";
  if (auto curve = supportedCurveFromRawValue(lower)) return isCurveSupported(*curve);
  return isOpenSSLCurveSupported(name);
}

bool Key::isOpenSSLCurveSupported(std::string_view name) {
  const std::string text(trimmingWhitespaceAndNewlines(name));
  if (text.empty()) return false;
  std::vector<std::string> candidates{text};
  if (const std::string lower = lowercased(text); lower != text) candidates.push_back(lower);
  for (const auto& candidate : candidates) {
    const int nid = OBJ_txt2nid(candidate.c_str());
    if (nid != 0 && isSupportedCurveNID(nid)) return true;
  }
  return false;
}

}  // namespace corvantis::crypto
