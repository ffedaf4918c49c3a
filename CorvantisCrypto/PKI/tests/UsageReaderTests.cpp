/*
 * Checks the readers that turn OpenSSL's printed extension text back into key usages, extended key
 * usages and subject alternative names. The first three tests feed fixed strings to one reader
 * each. The last one issues real certificates from a root and compares what they report with the
 * profile they were built from, so writing and reading must agree. The readers drop entries they
 * don't know instead of throwing, so a change in the printed wording would show up as a missing
 * value.
 */
#include "CorvantisCrypto/PKI/UsageReaders.hpp"

#include <gtest/gtest.h>

#include "CorvantisCrypto/PKI/CertificateAuthority.hpp"

namespace corvantis::crypto {
namespace {

using KeyUsage = Certificate::KeyUsage;
using EKU = Certificate::ExtendedKeyUsage;
using SAN = SubjectAlternativeName;

// 1.3.6.1.5.5.7.3.17 is printed as a dotted identifier by older releases only; 3.0 names it
// "ipsec Internet Key Exchange", which the reader drops.
// The wording pinned is what OpenSSL 3.0 prints (Debian 12); 3.5 prints the same phrases.
TEST(UsageReaderTest, KeyUsageText) {
  const struct {
    const char* text;
    std::set<KeyUsage> expected;
  } cases[] = {
      {"Digital Signature, Certificate Sign, CRL Sign",
       {KeyUsage::digitalSignature, KeyUsage::keyCertSign, KeyUsage::cRLSign}},
      {"Digital Signature, Non Repudiation, Key Encipherment, Data Encipherment, Key Agreement",
       {KeyUsage::digitalSignature, KeyUsage::nonRepudiation, KeyUsage::keyEncipherment, KeyUsage::dataEncipherment,
        KeyUsage::keyAgreement}},
      {"key cert sign", {KeyUsage::keyCertSign}},
      {"Encipher Only, Decipher Only", {}},
      {"", {}},
  };
  // Results are sets, so the order of the phrases doesn't matter. "Encipher Only" and "Decipher
  // Only" give nothing, and the short form "key cert sign" counts like "Certificate Sign".
  for (const auto& c : cases) EXPECT_EQ(PKIBuilder::keyUsageFromText(c.text), c.expected) << c.text;
}

TEST(UsageReaderTest, ExtendedKeyUsageText) {
  const struct {
    const char* text;
    std::set<EKU> expected;
  } cases[] = {
      {"TLS Web Server Authentication, TLS Web Client Authentication",
       {{EKU::Kind::serverAuth, {}}, {EKU::Kind::clientAuth, {}}}},
      {"Code Signing, E-mail Protection, Time Stamping, OCSP Signing",
       {{EKU::Kind::codeSigning, {}}, {EKU::Kind::emailProtection, {}}, {EKU::Kind::timeStamping, {}},
        {EKU::Kind::ocspSigning, {}}}},
      {"serverAuth,,  clientauth \n", {{EKU::Kind::serverAuth, {}}, {EKU::Kind::clientAuth, {}}}},
      {"1.3.6.1.5.5.7.3.17, Microsoft Smartcard Login", {EKU::customOID("1.3.6.1.5.5.7.3.17")}},
      {"Any Extended Key Usage", {}},
  };
  // Short names are matched without regard to case, and empty items and surrounding white space
  // are skipped. A dotted identifier is kept as a custom one, while an unknown phrase such as
  // "Microsoft Smartcard Login" is dropped.
  for (const auto& c : cases) EXPECT_EQ(PKIBuilder::extendedKeyUsageFromText(c.text), c.expected) << c.text;
}

TEST(UsageReaderTest, SubjectAlternativeNameText) {
  const struct {
    const char* text;
    std::vector<SAN> expected;
  } cases[] = {
      {"DNS:a.example, IP Address:10.0.0.1, URI:https://x.example/, email:me@x.example",
       {SAN::dns("a.example"), SAN::ipAddress("10.0.0.1"), SAN::uri("https://x.example/"), SAN::email("me@x.example")}},
      {"DirName:/CN=x, DNS:b", {SAN::dns("b")}},
      {"DNS:", {SAN::dns("")}},
      {"dns:lower, IP:10.0.0.2, Registered ID:1.2.3", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(PKIBuilder::subjectAlternativeNamesFromText(c.text), c.expected) << c.text;
}

TEST(UsageReaderTest, EveryProfileReadsBackAsBuilt) {
  const KeyAlgorithm ec = KeyAlgorithm::ec(ECCurve::secp256r1);
  // The root lasts two days and the certificates issued below one day, so they expire before their
  // issuer.
  const CertificateAuthority root(*DistinguishedName::fromComponents({.commonName = "Root"}), ec,
                                  CertificateValidity::days(2), CertificateSerialNumber::integer(1));
  auto everything = CertificateProfile::openVPNServer({"a.example", "b.example"}, {"10.1.2.3"});
  // Replaces the usages the server profile came with. keyCertSign and cRLSign are left out.
  everything.keyUsage = {KeyUsage::digitalSignature, KeyUsage::nonRepudiation, KeyUsage::keyEncipherment,
                         KeyUsage::dataEncipherment, KeyUsage::keyAgreement};
  everything.extendedKeyUsage = {{EKU::Kind::serverAuth, {}},      {EKU::Kind::clientAuth, {}},
                                 {EKU::Kind::codeSigning, {}},     {EKU::Kind::emailProtection, {}},
                                 {EKU::Kind::timeStamping, {}},    {EKU::Kind::ocspSigning, {}},
                                 EKU::customOID("1.3.6.1.4.1.99999.2")};
  // Appended after the DNS names and the address, so one certificate carries four kinds of name
  // and their order is compared as well.
  everything.subjectAlternativeNames.push_back(SAN::uri("https://c.example/path"));
  everything.subjectAlternativeNames.push_back(SAN::email("me@c.example"));
  const struct {
    const char* name;
    CertificateProfile profile;
  } cases[] = {
      {"root", CertificateProfile::rootCertificateAuthority()},
      {"intermediate", CertificateProfile::intermediateCertificateAuthority(1)},
      {"OpenVPN server", CertificateProfile::openVPNServer({"vpn.example"}, {"10.0.0.1"}, true)},
      {"OpenVPN client", CertificateProfile::openVPNClient(true)},
      {"TLS server", CertificateProfile::tlsServer({"www.example"}, {})},
      {"everything", everything},
  };
  for (const auto& c : cases) {
    const auto certificate =
        root.issueCertificate(*Key::generate(ec), *DistinguishedName::fromComponents({.commonName = "leaf"}), c.profile,
                              CertificateValidity::days(1), CertificateSerialNumber::random(8));
    EXPECT_EQ(certificate->keyUsage(), c.profile.keyUsage) << c.name;
    EXPECT_EQ(certificate->extendedKeyUsage(), c.profile.extendedKeyUsage) << c.name;
    EXPECT_EQ(certificate->subjectAlternativeNames(), c.profile.subjectAlternativeNames) << c.name;
  }
}

}  // namespace
}  // namespace corvantis::crypto
