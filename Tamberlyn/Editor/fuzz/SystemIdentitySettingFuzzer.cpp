// A connection's configuration text as the identity view reads its two meta commands.
#include <cstddef>
#include <cstdint>
#include <string>

#include "CorvantisCore/Configuration/VPNConfiguration.hpp"
#include "CorvantisCrypto/Certificates/Certificate.hpp"
#include "Tamberlyn/Editor/SystemIdentitySetting.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto configuration = corvantis::VPNConfiguration::fromString(text, std::nullopt);
  // Text that is no configuration ends the run without counting as a failure.
  if (!configuration) return 0;
  if (auto setting = tamberlyn::readSystemIdentitySetting(*configuration)) {
    // Taking the fingerprint makes a certificate that came out of arbitrary text do some work; the
    // result is dropped, since only a crash matters here.
    if (setting->cachedCertificate) (void)setting->cachedCertificate->sha256Fingerprint();
  }
  return 0;
}
