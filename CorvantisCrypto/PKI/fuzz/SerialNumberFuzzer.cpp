// Serial number text: any input gives bytes within the serial limits or a PKIError.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "CorvantisCrypto/PKI/PKIError.hpp"
#include "CorvantisCrypto/PKI/Validity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvantis::crypto;
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const auto bytes = CertificateSerialNumber::hex(text).serialBytes();
    if (bytes.empty() || bytes.size() * 2 > size) std::abort();
  } catch (const PKIError&) {
  }
  return 0;
}
