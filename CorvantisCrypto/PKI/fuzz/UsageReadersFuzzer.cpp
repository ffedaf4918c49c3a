// The three printed-extension readers, on any text and on the extensions of any certificate.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include <openssl/x509.h>

#include "CorvantisCrypto/Certificates/DERHelpers.hpp"
#include "CorvantisCrypto/PKI/UsageReaders.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvantis::crypto;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  PKIBuilder::keyUsageFromText(text);
  for (const auto& usage : PKIBuilder::extendedKeyUsageFromText(text)) {
    if (usage.kind == Certificate::ExtendedKeyUsage::Kind::customOID && usage.oid.empty()) std::abort();
  }
  PKIBuilder::subjectAlternativeNamesFromText(text);
  if (X509* certificate = decodeDERStrict<X509>(std::span(data, size), d2i_X509, X509_free)) {
    PKIBuilder::parseKeyUsage(certificate);
    PKIBuilder::parseExtendedKeyUsage(certificate);
    PKIBuilder::parseSubjectAlternativeNames(certificate);
    X509_free(certificate);
  }
  return 0;
}
