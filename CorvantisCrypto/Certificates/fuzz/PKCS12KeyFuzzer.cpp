// PKCS#12 archives a configuration names as its key file, read for their private key. The
// first byte chooses the password ("fuzz", none or the empty one), the rest is the archive.

#include "CorvantisCrypto/Certificates/OpenSSL.hpp"
#include "CorvantisCrypto/Certificates/OpenSSLKey.hpp"

#include <openssl/err.h>

#include <cstdlib>

using namespace corvantis::crypto;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    OpenSSL::initializeOnce();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    static const std::optional<std::string> passwords[] = {std::string("fuzz"), std::nullopt, std::string()};
    OpenSSLKey::ByteView archive(data + 1, size - 1);
    auto key = OpenSSLKey::readPKCS12(archive, passwords[data[0] % 3]);
    if (key && key->keyClass() != Key::KeyClass::privateKey) std::abort();
    ERR_clear_error(); // the error queue is per thread; its entries would read as leaks
    return 0;
}
