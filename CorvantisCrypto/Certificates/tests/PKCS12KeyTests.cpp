// PKCS#12 key files that ask for more key-derivation work than real files do are refused
// before any of it.

#include "CorvantisCrypto/Certificates/OpenSSLKey.hpp"
#include "tests/support/PKCS12Files.hpp"

#include <gtest/gtest.h>

#include <openssl/err.h>

namespace corvantis::crypto {

TEST(PKCS12Key, EndlessDerivationsAreRefused)
{
    const auto good = pkcs12test::pkcs12File({.iterations = 2048, .macIterations = 2048});
    EXPECT_TRUE(OpenSSLKey::readPKCS12(good, std::string("fuzz")));
    EXPECT_FALSE(OpenSSLKey::readPKCS12(pkcs12test::pkcs12File({.macIterationsClaimed = 0x7fffffff}), std::string("fuzz")));
    EXPECT_FALSE(OpenSSLKey::readPKCS12(pkcs12test::pkcs12File({.password = "", .macIterationsClaimed = 0x7fffffff}),
                                        std::nullopt));
    ERR_clear_error();
}

} // namespace corvantis::crypto
