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
    // OpenSSL stops loading the default one on its own. The handles are never unloaded; holding
    // them keeps them reachable for the process's lifetime instead of showing up as leaks.
    static OSSL_PROVIDER* defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
    static OSSL_PROVIDER* legacyProvider = OSSL_PROVIDER_load(nullptr, "legacy");
    (void)defaultProvider;
    (void)legacyProvider;
  });
}

}  // namespace corvantis::crypto
