#include "CorvantisCrypto/Certificates/OpenSSL.hpp"

#include <mutex>

#include <openssl/opensslv.h>
#include <openssl/provider.h>

namespace corvantis::crypto {

std::string_view OpenSSL::version() { return OPENSSL_VERSION_TEXT; }

// The providers' handles, never unloaded. Held where the program can reach them, so that the
// leak checker does not count them; with external linkage, so that no optimiser drops a store
// nothing reads.
OSSL_PROVIDER* heldProviders[2] = {nullptr, nullptr};

void OpenSSL::initializeOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Loading "default" by name first keeps it: once any provider is loaded explicitly,
    // OpenSSL stops loading the default one on its own.
    heldProviders[0] = OSSL_PROVIDER_load(nullptr, "default");
    heldProviders[1] = OSSL_PROVIDER_load(nullptr, "legacy");
  });
}

}  // namespace corvantis::crypto
