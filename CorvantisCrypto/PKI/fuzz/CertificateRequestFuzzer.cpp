// Signing requests from outside, as DER and as PEM text: a request or the PKI error, never a crash.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "CorvantisCrypto/PKI/CertificateRequest.hpp"
#include "CorvantisCrypto/PKI/PKIError.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvantis::crypto;
  const std::span<const std::uint8_t> input(data, size);
  const auto check = [&](const CertificateRequest& request) {
    if (!request.subject() || !request.publicKey() || request.requestedProfile()) std::abort();
    if (CertificateRequest::fromPemString(request.pemString()).derData() != request.derData()) std::abort();
  };
  try {
    check(CertificateRequest::fromDerData(input));
  } catch (const PKIError&) {
  }
  try {
    check(CertificateRequest::fromPemString(std::string_view(reinterpret_cast<const char*>(data), size)));
  } catch (const PKIError&) {
  }
  return 0;
}
