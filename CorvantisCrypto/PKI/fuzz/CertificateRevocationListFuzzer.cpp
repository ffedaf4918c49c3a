// Revocation lists from outside, as DER and as PEM text: a list or the PKI error, never a crash.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "CorvantisCrypto/PKI/CertificateRevocationList.hpp"
#include "CorvantisCrypto/PKI/PKIError.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvantis::crypto;
  const auto check = [](const CertificateRevocationList& list) {
    for (const auto& entry : list.revokedCertificates()) {
      if (entry.serialNumber.empty()) std::abort();
    }
    if (CertificateRevocationList::fromPemString(list.pemString()).derData() != list.derData()) std::abort();
  };
  try {
    check(CertificateRevocationList::fromDerData(std::span(data, size)));
  } catch (const PKIError&) {
  }
  try {
    check(CertificateRevocationList::fromPemString(std::string_view(reinterpret_cast<const char*>(data), size)));
  } catch (const PKIError&) {
  }
  return 0;
}
