#include "helper-networking/Security/KRCertificate.hpp"

#include "tests/support/TestCertificates.hpp"
#include "tests/support/CertificateTestSupport.hpp"

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstdlib>

using kr::Data;
using kr::KRCertificate;
using namespace corvantis::crypto::test;

namespace {

Data derOf(const MadeCertificate& made)
{
    unsigned char* der = nullptr;
    const int size = i2d_X509(made.certificate.get(), &der);
    Data bytes(der, der + size);
    OPENSSL_free(der);
    return bytes;
}

class KRCertificateChain : public ::testing::Test {
protected:
    KRCertificateChain()
        : ca(makeCA("Test Root")), intermediate(makeCertificate(intermediateOptions(), &ca)),
          leaf(makeCertificate(leafOptions(), &intermediate))
    {
    }
    static CertificateOptions intermediateOptions()
    {
        CertificateOptions options;
        options.commonName = "Test Intermediate";
        options.isCA = true;
        options.serial = 7;
        return options;
    }
    static CertificateOptions leafOptions()
    {
        CertificateOptions options;
        options.commonName = "server.test";
        options.subjectAltNames = {"DNS:server.test"};
        options.serial = 0x1234;
        return options;
    }
    std::string bundle() const
    {
        return leaf.certificatePEM() + intermediate.certificatePEM() + ca.certificatePEM();
    }

    MadeCertificate ca, intermediate, leaf;
    ScratchFolder folder;
};

TEST_F(KRCertificateChain, SeveralBlocksMakeAChainInFileOrder)
{
    auto chain = KRCertificate::certificateWithPEMString(bundle());
    ASSERT_TRUE(chain);
    auto list = chain->certificatesAsDER();
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, (std::vector<Data>{derOf(leaf), derOf(intermediate), derOf(ca)}));
    EXPECT_EQ(chain->commonName(), "server.test");
    EXPECT_EQ(chain->chainedCertificate()->commonName(), "Test Intermediate");

    const auto pem = chain->certificatesAsPEM();
    ASSERT_TRUE(pem);
    EXPECT_EQ(*pem, *chain->certificateAsPEM() + "\n" + *chain->chainedCertificate()->certificateAsPEM() + "\n" +
                        *chain->chainedCertificate()->chainedCertificate()->certificateAsPEM());
    EXPECT_TRUE(chain->certificateAsPEM()->starts_with("-----BEGIN CERTIFICATE-----\n"));
    EXPECT_TRUE(chain->certificateAsPEM()->ends_with("\n-----END CERTIFICATE-----"));
    auto again = KRCertificate::certificateWithPEMString(*pem);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->isEqualToCertificate(chain.get()));
    EXPECT_EQ(chain->certificatesAsBase64()->size(), 3u);
}

TEST_F(KRCertificateChain, OneBadBlockRefusesTheWhole)
{
    const std::string bad = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    const std::string spaced = "-----BEGIN CERTIFICATE-----\nMII A\n-----END CERTIFICATE-----\n";
    EXPECT_FALSE(KRCertificate::certificateWithPEMString(leaf.certificatePEM() + bad));
    EXPECT_FALSE(KRCertificate::certificateWithPEMString(spaced + leaf.certificatePEM()));
    EXPECT_FALSE(KRCertificate::certificateWithPEMString("no certificate here"));
    EXPECT_FALSE(KRCertificate::certificateWithPEMString(std::nullopt));
    EXPECT_FALSE(KRCertificate::initWithBase64EncodedData(Data{}));
    EXPECT_FALSE(KRCertificate::certificateWithCertificateFile(folder.path() / "missing.pem"));
}

TEST_F(KRCertificateChain, DataIsReadAsPEMOrDER)
{
    const std::string padded = "\n\n  " + leaf.certificatePEM();
    auto fromPEM = KRCertificate::certificateWithData(Data(padded.begin(), padded.end()));
    auto fromDER = KRCertificate::certificateWithData(derOf(leaf));
    ASSERT_TRUE(fromPEM);
    ASSERT_TRUE(fromDER);
    EXPECT_TRUE(fromPEM->isEqualToCertificate(fromDER.get()));
    auto fromFile = KRCertificate::certificateWithCertificateFile(folder.write("bundle.pem", bundle()));
    ASSERT_TRUE(fromFile);
    EXPECT_EQ(fromFile->certificatesAsDER()->size(), 3u);
    const std::string base64 = *fromDER->certificateAsBase64();
    auto fromBase64 = KRCertificate::initWithBase64EncodedData(Data(base64.begin(), base64.end()));
    ASSERT_TRUE(fromBase64);
    EXPECT_EQ(fromBase64->certificateAsDER(), derOf(leaf));
}

TEST_F(KRCertificateChain, EqualityCoversTheChain)
{
    auto chain = KRCertificate::certificateWithPEMString(bundle());
    auto alone = KRCertificate::certificateWithPEMString(leaf.certificatePEM());
    EXPECT_FALSE(chain->isEqualToCertificate(alone.get()));
    EXPECT_FALSE(alone->isEqualToCertificate(chain.get()));
    EXPECT_FALSE(alone->isEqualToCertificate(nullptr));
    auto copy = chain->copy();
    ASSERT_TRUE(copy);
    EXPECT_FALSE(copy->chainedCertificate());
    EXPECT_TRUE(copy->isEqualToCertificate(alone.get()));
    EXPECT_EQ(copy->hash(), chain->hash());
}

TEST_F(KRCertificateChain, Fields)
{
    auto certificate = KRCertificate::certificateWithPEMString(leaf.certificatePEM());
    ASSERT_TRUE(certificate);
    EXPECT_EQ(certificate->serialNumber(), (Data{0x12, 0x34}));
    EXPECT_FALSE(certificate->emailAddress());
    auto issuer = certificate->issuer();
    ASSERT_TRUE(issuer);
    EXPECT_EQ(*issuer, (std::map<std::string, std::string>{{"CommonName", "Test Intermediate"}}));
    const auto now = std::chrono::system_clock::now();
    auto before = certificate->notValidBefore();
    auto after = certificate->notValidAfter();
    ASSERT_TRUE(before && after);
    EXPECT_LT(std::chrono::abs(*before - (now - std::chrono::hours(1))), std::chrono::seconds(30));
    EXPECT_LT(std::chrono::abs(*after - (now + std::chrono::hours(24))), std::chrono::seconds(30));
    EXPECT_FALSE(certificate->expired());
    EXPECT_FALSE(certificate->subject());

    auto key = certificate->publicKey();
    ASSERT_TRUE(key);
    EXPECT_EQ(key->keyClass(), kr::KRKeyClassPublic);
    EXPECT_EQ(key->keyType(), kr::KRKeyTypeECDSA);
    // The SHA-1 of the key's point, the EC key's external form.
    std::size_t size = 0;
    EVP_PKEY_get_octet_string_param(leaf.key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &size);
    Data point(size);
    EVP_PKEY_get_octet_string_param(leaf.key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), size, &size);
    Data digest(SHA_DIGEST_LENGTH);
    SHA1(point.data(), point.size(), digest.data());
    EXPECT_EQ(certificate->publicKeyHash(), digest);
}

TEST_F(KRCertificateChain, ExpiredOneSecondAgo)
{
    CertificateOptions options = leafOptions();
    options.notBeforeOffsetSeconds = -7200;
    options.notAfterOffsetSeconds = -1;
    auto certificate = KRCertificate::certificateWithPEMString(makeCertificate(options, &ca).certificatePEM());
    ASSERT_TRUE(certificate);
    EXPECT_TRUE(certificate->expired());
}

TEST_F(KRCertificateChain, TrustFollowsTheSystemBundleAndTheHost)
{
    auto chain = KRCertificate::certificateWithPEMString(leaf.certificatePEM() + intermediate.certificatePEM());
    ASSERT_TRUE(chain);
    // The system does not know this root.
    EXPECT_NE(chain->isTrustedBySystemForHostName("server.test"), kr::KRCertificateTrustTrusted);
    const auto bundleFile = folder.write("roots.pem", ca.certificatePEM());
    const char* previous = std::getenv("SSL_CERT_FILE");
    const std::string saved = previous ? previous : "";
    ::setenv("SSL_CERT_FILE", bundleFile.c_str(), 1);
    EXPECT_EQ(chain->isTrustedBySystemForHostName("server.test"), kr::KRCertificateTrustTrusted);
    EXPECT_EQ(chain->isTrustedBySystemForHostName("other.test"), kr::KRCertificateTrustUndecided);
    if (previous) ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
    else ::unsetenv("SSL_CERT_FILE");
}

} // namespace
