/*
 * Checks how a profile becomes extension entries, how certificate requests are built and signed,
 * and how they are read back from PEM and DER. Requests made here are handed to the openssl
 * command for verification, and requests made by that command are parsed here, so agreement is
 * tested in both directions. Refusals are caught with errorOf and compared with the expected
 * PKIError, by kind alone where the wording comes from OpenSSL.
 */
#include "CorvantisCrypto/PKI/CertificateRequest.hpp"

#include <gtest/gtest.h>

#include <openssl/objects.h>

#include "CorvantisCrypto/Certificates/DERHelpers.hpp"
#include "CorvantisCrypto/PKI/OpenSSLPointers.hpp"
#include "CorvantisCrypto/PKI/PKIError.hpp"
#include "PKITestSupport.hpp"

namespace corvantis::crypto {
namespace {

using testing::errorOf;

using KeyUsage = Certificate::KeyUsage;
using EKU = Certificate::ExtendedKeyUsage;
using testing::OpenSSLFolder;

std::shared_ptr<DistinguishedName> subjectNamed(const std::string& commonName) {
  return DistinguishedName::fromComponents({.commonName = commonName, .organizationName = "Tamberlyn Tests"});
}

// A request profile: everything the server preset asks for but the authority key identifier,
// which a request has no issuer for.
CertificateProfile requestable(CertificateProfile profile) {
  profile.includeAuthorityKeyIdentifier = false;
  return profile;
}

TEST(ExtensionEntriesTest, OrderValuesAndFlags) {
  // Starts from the server preset, then turns on the second Netscape flag and replaces the
  // extended usages, so that one profile covers several entries at once.
  auto both = CertificateProfile::openVPNServer({"a.example", "b.example"}, {"10.0.0.1"}, true);
  both.includeOpenVPNNetscapeCertTypeClient = true;
  // Names are expected in byte order, where digits sort before capitals and capitals before small
  // letters: 1.3.6.1.5.5.7.3.17, OCSPSigning, clientAuth.
  both.extendedKeyUsage = {{EKU::Kind::clientAuth, {}}, {EKU::Kind::ocspSigning, {}}, EKU::customOID("1.3.6.1.5.5.7.3.17")};
  auto email = CertificateProfile{};
  // Alternative names keep their list order instead. Byte order would put URI ahead of email, but
  // the expected value starts with email.
  email.subjectAlternativeNames = {SubjectAlternativeName::email("a@b.example"), SubjectAlternativeName::uri("https://x")};
  using Entries = std::vector<PKIBuilder::ExtensionEntry>;
  const struct {
    const char* name;
    CertificateProfile profile;
    // The order of entries is part of the expectation. Only basic constraints and key usage carry
    // the critical prefix, a path length of 0 is still written out as pathlen:0, and the two
    // Netscape flags give two separate entries with the same NID. A default profile gives no
    // entries at all.
    Entries expected;
  } cases[] = {
      {"root",
       CertificateProfile::rootCertificateAuthority(),
       {{NID_basic_constraints, "critical,CA:TRUE"},
        {NID_key_usage, "critical,cRLSign,keyCertSign"},
        {NID_subject_key_identifier, "hash"},
        {NID_authority_key_identifier, "keyid,issuer"}}},
      {"intermediate with path length 0",
       CertificateProfile::intermediateCertificateAuthority(0),
       {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
        {NID_key_usage, "critical,cRLSign,keyCertSign"},
        {NID_subject_key_identifier, "hash"},
        {NID_authority_key_identifier, "keyid,issuer"}}},
      {"client",
       CertificateProfile::openVPNClient(true),
       {{NID_basic_constraints, "critical,CA:FALSE"},
        {NID_key_usage, "critical,digitalSignature"},
        {NID_ext_key_usage, "clientAuth"},
        {NID_subject_key_identifier, "hash"},
        {NID_authority_key_identifier, "keyid,issuer"},
        {NID_netscape_cert_type, "client"}}},
      {"server with both Netscape types and sorted usages",
       both,
       {{NID_basic_constraints, "critical,CA:FALSE"},
        {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
        {NID_ext_key_usage, "1.3.6.1.5.5.7.3.17,OCSPSigning,clientAuth"},
        {NID_subject_alt_name, "DNS:a.example,DNS:b.example,IP:10.0.0.1"},
        {NID_subject_key_identifier, "hash"},
        {NID_authority_key_identifier, "keyid,issuer"},
        {NID_netscape_cert_type, "server"},
        {NID_netscape_cert_type, "client"}}},
      {"names only", email, {{NID_subject_alt_name, "email:a@b.example,URI:https://x"}}},
      {"empty", CertificateProfile{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(PKIBuilder::extensionEntries(c.profile), c.expected) << c.name;
}

TEST(CertificateRequestTest, MadeRequestsVerifyWithOpenSSL) {
  // The authority key identifier has to be switched off first; with it, building the request
  // fails, as RefusedRequests shows.
  const auto profile = requestable(CertificateProfile::openVPNServer({"vpn.example"}, {"10.0.0.1"}, true));
  // One algorithm from each of three key families, since signing differs between them: Ed25519
  // takes no separate digest, while RSA and EC do.
  for (const auto& algorithm : {KeyAlgorithm::rsa(2048), KeyAlgorithm::ec(ECCurve::secp384r1), KeyAlgorithm::ed25519()}) {
    const auto key = Key::generate(algorithm);
    const CertificateRequest request(*subjectNamed("vpn.example"), *key, profile);
    EXPECT_EQ(request.requestedProfile(), profile);
    EXPECT_EQ(*request.subject(), *subjectNamed("vpn.example"));
    // The request must expose only the public half, although it was built from the private key.
    EXPECT_EQ(request.publicKey()->keyClass(), Key::KeyClass::publicKey);
    EXPECT_EQ(request.publicKey()->keyType(), key->keyType());

    const std::string pem = request.pemString();
    EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE REQUEST-----\n")) << pem;
    EXPECT_TRUE(pem.ends_with("\n-----END CERTIFICATE REQUEST-----")) << pem;
    // The begin marker and its bare newline take 36 characters and a full base64 line takes 64, so
    // the first CR LF sits at offset 100. Body lines break with CR LF, while the markers are set
    // off by a plain newline.
    EXPECT_EQ(pem.find("\r\n"), 36u + 64u);
    const auto run = testing::runOpenSSLOn(Data(pem.begin(), pem.end()), "openssl req -in in -verify -noout -text");
    EXPECT_EQ(run.status, 0) << run.output;
    // The exit status alone isn't relied on; the verification message must be in the output as
    // well.
    EXPECT_NE(run.output.find("verify OK"), std::string::npos) << run.output;
    // One text for each part of the profile, as openssl prints it. "SSL Server" stands for the
    // Netscape type that the preset's last argument asked for.
    for (const char* shown : {"Requested Extensions", "CA:FALSE", "Digital Signature, Key Encipherment",
                              "TLS Web Server Authentication", "DNS:vpn.example, IP Address:10.0.0.1",
                              "X509v3 Subject Key Identifier", "SSL Server"}) {
      EXPECT_NE(run.output.find(shown), std::string::npos) << shown << "\n" << run.output;
    }

    const auto back = CertificateRequest::fromPemString(pem);
    EXPECT_EQ(back.derData(), request.derData());
    // The profile is only remembered by the object that was built from it. Parsing doesn't rebuild
    // it, even though the extensions are present in the DER.
    EXPECT_FALSE(back.requestedProfile().has_value());
  }
  const CertificateRequest bare(*subjectNamed("bare"), *Key::generate(KeyAlgorithm::ed25519()));
  EXPECT_FALSE(bare.requestedProfile().has_value());
  // Decoded with OpenSSL directly, so that the attribute count is taken from the encoded bytes and
  // not from what the request object remembers.
  OwnedX509Request decoded(decodeDERStrict<X509_REQ>(bare.derData(), d2i_X509_REQ, X509_REQ_free));
  ASSERT_NE(decoded, nullptr);
  // Without a profile the attribute must be absent altogether, not present with an empty extension
  // list.
  EXPECT_EQ(X509_REQ_get_attr_count(decoded.get()), 0);
}

TEST(CertificateRequestTest, RefusedRequests) {
  const auto key = Key::generate(KeyAlgorithm::ec(ECCurve::secp256r1));
  const auto subject = subjectNamed("x");
  // A request is signed with its own key, so the public half alone is refused before anything is
  // built.
  EXPECT_EQ(errorOf([&] { CertificateRequest(*subject, *key->publicKey()); }),
            PKIError::invalidInput("Key is not a private key"));
  // OpenSSL has no issuer to take an authority key identifier from and says so.
  const auto aki = errorOf([&] { CertificateRequest(*subject, *key, CertificateProfile::openVPNClient()); });
  EXPECT_EQ(aki.kind(), PKIError::Kind::opensslFailure);
  // These two checks make sure that OpenSSL's own reason reaches the caller and isn't replaced by
  // the general text.
  EXPECT_NE(aki.message(), "Unable to create X509 extension");
  EXPECT_NE(aki.message().find("issuer"), std::string::npos) << aki.message();
  // Ed448 has its hash fixed by the signature scheme. A digest chosen by the caller is refused,
  // not silently ignored; nullopt is there only to reach the digest parameter.
  EXPECT_EQ(errorOf([&] {
              CertificateRequest(*subject, *Key::generate(KeyAlgorithm::ed448()), std::nullopt, SignatureDigest::sha512);
            }),
            PKIError::unsupported("EdDSA keys do not support externally selected digests"));
  // The address text isn't checked when the name is created; the failure appears only when OpenSSL
  // turns it into an extension.
  auto badAddress = CertificateProfile{};
  badAddress.subjectAlternativeNames = {SubjectAlternativeName::ipAddress("not-an-address")};
  EXPECT_EQ(errorOf([&] { CertificateRequest(*subject, *key, badAddress); }).kind(), PKIError::Kind::opensslFailure);
}

// A name value holding the configuration syntax's separators stays one name.
TEST(CertificateRequestTest, NameValuesCannotAddEntries) {
  auto profile = CertificateProfile{};
  // Split at the comma, the first value would add an IP address. The second would, in OpenSSL's
  // configuration syntax, mean copying the addresses from the subject.
  profile.subjectAlternativeNames = {SubjectAlternativeName::dns("a.example,IP:10.0.0.1"),
                                     SubjectAlternativeName::email("copy")};
  // Split at the comma, this would be two valid usages and would succeed. Taken whole it is no
  // valid identifier, so the request must fail.
  profile.extendedKeyUsage = {EKU::customOID("1.3.6.1.4.1.99999.1,serverAuth")};
  const auto key = Key::generate(KeyAlgorithm::ed25519());
  // The subject has an email address so that a "copy" taken as an instruction would have something
  // to copy.
  const auto subject = DistinguishedName::fromComponents({.commonName = "x", .email = "owner@example"});
  EXPECT_EQ(errorOf([&] { CertificateRequest(*subject, *key, profile); }).kind(), PKIError::Kind::opensslFailure);
  // With the bad usage cleared, the same names must now go through and can be inspected in the
  // output.
  profile.extendedKeyUsage = {};
  const CertificateRequest request(*subject, *key, profile);
  const auto run = testing::runOpenSSLOn(request.derData(), "openssl req -inform DER -in in -noout -text");
  // The comma stays inside the DNS name, and the newline straight after email:copy shows that the
  // literal word ends the list.
  EXPECT_NE(run.output.find("DNS:a.example,IP:10.0.0.1, email:copy\n"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("owner@example, "), std::string::npos) << run.output;
}

TEST(CertificateRequestTest, ReadsRequestsFromOpenSSL) {
  // One folder serves all three rounds; each round overwrites k.pem, r.pem and r.der, so the files
  // must be read before the next one.
  OpenSSLFolder folder;
  for (const auto& [algorithm, type] :
       {std::pair{"-algorithm RSA -pkeyopt rsa_keygen_bits:2048", Key::KeyType::rsa},
        std::pair{"-algorithm EC -pkeyopt ec_paramgen_curve:P-256", Key::KeyType::ec},
        std::pair{"-algorithm ED25519", Key::KeyType::ed25519}}) {
    // The same request is written as PEM and then as DER, so the parsed PEM can be compared with
    // bytes that openssl itself encoded.
    const auto run = folder.run(std::string("openssl genpkey ") + algorithm +
                                " -out k.pem && openssl req -new -key k.pem -subj '/C=CH/CN=from openssl' -out r.pem"
                                " && openssl req -in r.pem -outform DER -out r.der");
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string pem = folder.read("r.pem");
    const auto request = CertificateRequest::fromPemString(pem);
    EXPECT_EQ(request.subject()->commonName(), "from openssl");
    EXPECT_EQ(request.subject()->countryName(), "CH");
    EXPECT_EQ(request.publicKey()->keyType(), type);
    EXPECT_NE(request.pemString(), pem);  // canonical form: CR LF lines, no final newline
    const std::string der = folder.read("r.der");
    // Parsing must keep the encoding byte for byte, because the signature covers the encoded
    // content.
    EXPECT_EQ(request.derData(), Data(der.begin(), der.end()));
    EXPECT_EQ(CertificateRequest::fromDerData(request.derData()).derData(), request.derData());
  }
}

TEST(CertificateRequestTest, PEMMarkersAndBodies) {
  const auto request = CertificateRequest(*subjectNamed("pem"), *Key::generate(KeyAlgorithm::ed25519()));
  const std::string pem = request.pemString();
  // Cuts off the 36 characters of the begin marker with its newline and the 34 of the newline with
  // the end marker, leaving the bare base64 body.
  const std::string body = pem.substr(36, pem.size() - 36 - 34);
  // No line breaks are put between the markers and the body, so parsing can't depend on them.
  const std::string newPairs =
      "-----BEGIN NEW CERTIFICATE REQUEST-----" + body + "-----END NEW CERTIFICATE REQUEST-----";
  // Two errors tell the stages apart: the PEM error means that no marker pair gave decodable
  // base64, the DER error that the decoded bytes were no request.
  const auto invalidPEM = PKIError::invalidInput("Invalid CSR PEM");
  const auto invalidDER = PKIError::invalidInput("Invalid CSR DER");
  const struct {
    const char* name;
    std::string text;
    // When empty, the text must parse to the original request. An end marker counts only after its
    // begin marker, so a stray one in front does no harm. The second pair is tried when the first
    // isn't base64, but not when it decodes: AAAA gives three zero bytes, and that ends in the DER
    // error despite the good block after it.
    std::optional<PKIError> error;
  } cases[] = {
      {"canonical", pem, std::nullopt},
      {"new markers", newPairs, std::nullopt},
      {"end marker first, then a whole block", "-----END CERTIFICATE REQUEST-----\n" + pem, std::nullopt},
      {"end marker only before the begin marker",
       "-----END CERTIFICATE REQUEST-----\n-----BEGIN CERTIFICATE REQUEST-----" + body, invalidPEM},
      {"first pair not base64 falls through to the second",
       "-----BEGIN CERTIFICATE REQUEST-----\n!!\n-----END CERTIFICATE REQUEST-----\n" + newPairs, std::nullopt},
      {"first pair not base64 and no second", "-----BEGIN CERTIFICATE REQUEST-----\n!!\n-----END CERTIFICATE REQUEST-----",
       invalidPEM},
      {"first pair decodes to something else",
       "-----BEGIN CERTIFICATE REQUEST-----\nAAAA\n-----END CERTIFICATE REQUEST-----\n" + newPairs, invalidDER},
      {"no markers", "hello", invalidPEM},
  };
  for (const auto& c : cases) {
    if (c.error) {
      EXPECT_EQ(errorOf([&] { CertificateRequest::fromPemString(c.text); }), *c.error) << c.name;
    } else {
      EXPECT_EQ(CertificateRequest::fromPemString(c.text).derData(), request.derData()) << c.name;
    }
  }
}

TEST(CertificateRequestTest, RefusedDER) {
  auto trailing = CertificateRequest(*subjectNamed("der"), *Key::generate(KeyAlgorithm::ed25519())).derData();
  // A single byte after a complete request is enough for refusal; the decoder must use up the
  // whole input.
  trailing.push_back(0);
  EXPECT_EQ(errorOf([&] { CertificateRequest::fromDerData(trailing); }), PKIError::invalidInput("Invalid CSR DER"));
  EXPECT_EQ(errorOf([&] { CertificateRequest::fromDerData({}); }), PKIError::invalidInput("Invalid CSR DER"));

  OpenSSLFolder folder;
  // Both files are well-formed requests, so they get past decoding and fail at a later step: one
  // has a subject holding nothing but a serial number, the other a key of the RSA-PSS type, which
  // OpenSSL keeps apart from plain RSA.
  const auto run = folder.run(
      "openssl genpkey -algorithm ED25519 -out k.pem && "
      "openssl req -new -key k.pem -subj '/serialNumber=42' -outform DER -out serial.der && "
      "openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048 -out pss.pem && "
      "openssl req -new -key pss.pem -subj '/CN=pss' -outform DER -out pss.der");
  ASSERT_EQ(run.status, 0) << run.output;
  const auto bytes = [&](const char* name) {
    const auto text = folder.read(name);
    return Data(text.begin(), text.end());
  };
  // The separate messages show which part was refused, where broken encoding would give "Invalid
  // CSR DER".
  EXPECT_EQ(errorOf([&] { CertificateRequest::fromDerData(bytes("serial.der")); }),
            PKIError::invalidInput("CSR has no valid subject"));
  EXPECT_EQ(errorOf([&] { CertificateRequest::fromDerData(bytes("pss.der")); }),
            PKIError::invalidInput("CSR has no valid public key"));
}

}  // namespace
}  // namespace corvantis::crypto
