// Certificates from configurations, servers and the user: PEM chains or DER, every field read,
// then written and read back as the same chain.

#include "CorvantisCrypto/Certificates/Certificate.hpp"
#include "CorvantisCrypto/Certificates/DistinguishedName.hpp"
#include "CorvantisCrypto/Certificates/OpenSSL.hpp"

#include <nlohmann/json.hpp>
#include <openssl/err.h>

#include <cstdio>
#include <cstdlib>

using namespace corvantis::crypto;

namespace {

void readFields(const Certificate& certificate)
{
    (void)certificate.commonName();
    (void)certificate.emailAddress();
    if (auto subject = certificate.subject()) (void)certificate.subjectMatches(*subject), (void)subject->description();
    if (auto issuer = certificate.issuer()) (void)certificate.issuerMatches(*issuer);
    (void)certificate.longDescription();
    (void)certificate.shortDescription();
    (void)certificate.subjectSummary();
    (void)certificate.serialNumber();
    (void)certificate.serialNumberString();
    (void)certificate.notBefore();
    (void)certificate.notAfter();
    (void)certificate.isExpired();
    (void)certificate.publicKey();
    (void)certificate.matchesFingerprint(certificate.sha256Fingerprint());
    (void)certificate.sha1Fingerprint();
    (void)certificate.publicKeySHA1();
    (void)certificate.publicKeySHA256();
    (void)displayName(certificate.signatureAlgorithm());
}

void same(const std::shared_ptr<Certificate>& a, const std::shared_ptr<Certificate>& b, const char* what)
{
    if (a && b && *a == *b) return;
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    OpenSSL::initializeOnce();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Certificate::ByteView bytes(data, size);
    auto certificate = Certificate::fromPemOrDERData(bytes);
    if (certificate) {
        for (auto link = certificate; link; link = link->chainedCertificate()) readFields(*link);
        same(certificate, Certificate::fromPemString(certificate->pemChainString()), "PEM chain reads back differently");
        same(Certificate::fromDerData(certificate->derData()), Certificate::fromBase64DER(certificate->base64DER()),
             "DER and base64 DER read differently");
        same(certificate, Certificate::decode(certificate->encode()), "encoded certificate decodes differently");
    }
    ERR_clear_error(); // OpenSSL's error queue is per thread and would grow from input to input
    return 0;
}
