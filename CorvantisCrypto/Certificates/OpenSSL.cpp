#include "CorvantisCrypto/Certificates/OpenSSL.hpp"

#include <mutex>

#include <openssl/opensslv.h>
#include <openssl/provider.h>

namespace corvantis::crypto {

std::string_view OpenSSL::version() { return OPENSSL_VERSION_TEXT; }

void OpenSSL::initializeOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Loading "default" by name first keeps it: once any provider is loaded explicitly,
    // OpenSSL stops loading the default one on its own.
    OSSL_PROVIDER_load(nullptr, "default");
    OSSL_PROVIDER_load(nullptr, "legacy");
  });
}

}  // namespace corvantis::crypto
