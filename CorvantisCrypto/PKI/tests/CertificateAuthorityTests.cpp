#include "CorvantisCrypto/PKI/CertificateAuthority.hpp"

#include <gtest/gtest.h>

#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "CorvantisCrypto/Certificates/KeyBacking.hpp"
#include "CorvantisCrypto/PKI/CertificateBuilder.hpp"
#include "CorvantisCrypto/Certificates/DERHelpers.hpp"
#include "CorvantisCrypto/PKI/OpenSSLPointers.hpp"
#include "CorvantisCrypto/PKI/PKIError.hpp"
#include "PKITestSupport.hpp"

namespace corvantis::crypto {
namespace {

using testing::named;
using testing::errorOf;

using testing::OpenSSLFolder;
using EKU = Certificate::ExtendedKeyUsage;

const KeyAlgorithm kEC = KeyAlgorithm::ec(ECCurve::secp256r1);

CertificateAuthority makeRoot(const KeyAlgorithm& algorithm = kEC) {
  return CertificateAuthority(*named("Test Root"), algorithm, CertificateValidity::days(30, PKIDuration(60)),
                              CertificateSerialNumber::integer(1));
}

OwnedX509 x509Of(const Certificate& certificate) {
  return OwnedX509(decodeDERStrict<X509>(certificate.derData(), d2i_X509, X509_free));
}

// NID and critical flag of each extension, in the certificate's order.
std::vector<std::pair<int, bool>> extensionLayout(const Certificate& certificate) {
  const auto x509 = x509Of(certificate);
  std::vector<std::pair<int, bool>> layout;
  for (int i = 0; i < X509_get_ext_count(x509.get()); ++i) {
    X509_EXTENSION* extension = X509_get_ext(x509.get(), i);
    layout.emplace_back(OBJ_obj2nid(X509_EXTENSION_get_object(extension)), X509_EXTENSION_get_critical(extension) == 1);
  }
  return layout;
}

std::string text(const OpenSSLFolder& folder, const Certificate& certificate) {
  folder.write("show.pem", certificate.pemString());
  return folder.run("openssl x509 -in show.pem -noout -text").output;
}

TEST(CertificateAuthorityTest, ChainPassesOpenSSLVerify) {
  const auto root = makeRoot();
  const auto validity = CertificateValidity::days(10);
  const auto intermediate = root.issueIntermediateAuthority(*named("Test Intermediate"), KeyAlgorithm::rsa(2048),
                                                            validity, CertificateSerialNumber::random(16), 0);
  const auto server = intermediate->issueIdentity(
      *named("vpn.example"), KeyAlgorithm::ed25519(),
      CertificateProfile::openVPNServer({"vpn.example"}, {"10.0.0.1"}, true), validity,
      CertificateSerialNumber::hex("0a0b"), SignatureDigest::automatic, ChainEmbedding::intermediatesOnly);
  const auto client =
      intermediate->issueIdentity(*named("client"), kEC, CertificateProfile::openVPNClient(true), validity,
                                  CertificateSerialNumber::integer(7), SignatureDigest::sha384);
  OpenSSLFolder folder;
  folder.write("root.pem", root.certificate()->pemString());
  folder.write("inter.pem", intermediate->certificate()->pemString());
  folder.write("server.pem", server->certificate()->pemString());
  folder.write("client.pem", client->certificate()->pemString());
  const std::string verify = "openssl verify -CAfile root.pem -untrusted inter.pem ";
  const struct {
    std::string arguments;
    bool passes;
  } runs[] = {
      {"-purpose sslserver -verify_hostname vpn.example server.pem", true},
      {"-purpose sslserver -verify_ip 10.0.0.1 server.pem", true},
      {"-purpose sslclient client.pem", true},
      {"-purpose sslclient server.pem", false},
      {"-purpose sslserver client.pem", false},
      {"-purpose sslserver -verify_hostname other.example server.pem", false},
  };
  for (const auto& r : runs) {
    const auto run = folder.run(verify + r.arguments);
    EXPECT_EQ(run.status == 0, r.passes) << r.arguments << "\n" << run.output;
  }

  // The server's chain carries the intermediate, not the self-signed root.
  ASSERT_EQ(server->certificate()->chainedCertificates().size(), 1u);
  EXPECT_EQ(*server->certificate()->chainedCertificate(), *intermediate->certificate());
  EXPECT_EQ(client->certificate()->chainedCertificate(), nullptr);

  const std::string rootText = text(folder, *root.certificate());
  for (const char* shown : {"X509v3 Basic Constraints: critical\n                CA:TRUE\n",
                            "X509v3 Key Usage: critical\n                Certificate Sign, CRL Sign",
                            "X509v3 Subject Key Identifier", "X509v3 Authority Key Identifier", "Version: 3 (0x2)"}) {
    EXPECT_NE(rootText.find(shown), std::string::npos) << shown << "\n" << rootText;
  }
  EXPECT_NE(text(folder, *intermediate->certificate()).find("CA:TRUE, pathlen:0"), std::string::npos);
  const std::string serverText = text(folder, *server->certificate());
  for (const char* shown : {"CA:FALSE", "Digital Signature, Key Encipherment", "TLS Web Server Authentication",
                            "DNS:vpn.example, IP Address:10.0.0.1", "Netscape Cert Type: \n                SSL Server",
                            "Serial Number: 2571 (0xa0b)"}) {
    EXPECT_NE(serverText.find(shown), std::string::npos) << shown << "\n" << serverText;
  }
  EXPECT_NE(text(folder, *client->certificate()).find("SSL Client"), std::string::npos);

  using Layout = std::vector<std::pair<int, bool>>;
  EXPECT_EQ(extensionLayout(*root.certificate()),
            (Layout{{NID_basic_constraints, true}, {NID_key_usage, true}, {NID_subject_key_identifier, false},
                    {NID_authority_key_identifier, false}}));
  EXPECT_EQ(extensionLayout(*server->certificate()),
            (Layout{{NID_basic_constraints, true}, {NID_key_usage, true}, {NID_ext_key_usage, false},
                    {NID_subject_alt_name, false}, {NID_subject_key_identifier, false},
                    {NID_authority_key_identifier, false}, {NID_netscape_cert_type, false}}));
}

TEST(CertificateAuthorityTest, RootIsSelfSignedWithoutChain) {
  const auto root = makeRoot(KeyAlgorithm::ed25519());
  EXPECT_EQ(*root.certificate()->issuer(), *root.certificate()->subject());
  EXPECT_EQ(root.certificate()->chainedCertificate(), nullptr);
  EXPECT_TRUE(root.certificate()->isCertificateAuthority());
  EXPECT_EQ(root.privateKey()->keyType(), Key::KeyType::ed25519);
  const auto x509 = x509Of(*root.certificate());
  auto* constraints = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x509.get(), NID_basic_constraints, nullptr, nullptr));
  ASSERT_NE(constraints, nullptr);
  EXPECT_EQ(constraints->pathlen, nullptr);
  BASIC_CONSTRAINTS_free(constraints);
}

TEST(CertificateAuthorityTest, ChainEmbedding) {
  const auto root = makeRoot();
  const auto validity = CertificateValidity::days(5);
  const auto serial = CertificateSerialNumber::random(8);
  const auto intermediate = root.issueIntermediateAuthority(*named("Inter"), kEC, validity, serial, std::nullopt,
                                                            SignatureDigest::automatic, ChainEmbedding::fullChain);
  ASSERT_EQ(intermediate->certificate()->chainedCertificates().size(), 1u);
  const auto profile = CertificateProfile::openVPNClient();
  const auto leafKey = Key::generate(kEC);
  const auto issue = [&](const CertificateAuthority& ca, ChainEmbedding embedding) {
    return ca.issueCertificate(*leafKey, *named("leaf"), profile, validity, serial, SignatureDigest::automatic,
                               embedding);
  };
  const struct {
    const char* name;
    const CertificateAuthority& authority;
    ChainEmbedding embedding;
    std::vector<std::string> chain;
  } cases[] = {
      {"none", *intermediate, ChainEmbedding::none, {}},
      {"intermediates under a root", root, ChainEmbedding::intermediatesOnly, {}},
      {"full chain under a root", root, ChainEmbedding::fullChain, {"Test Root"}},
      {"intermediates under an intermediate", *intermediate, ChainEmbedding::intermediatesOnly, {"Inter"}},
      {"full chain under an intermediate", *intermediate, ChainEmbedding::fullChain, {"Inter", "Test Root"}},
  };
  for (const auto& c : cases) {
    const auto certificate = issue(c.authority, c.embedding);
    std::vector<std::string> names;
    for (const auto& link : certificate->chainedCertificates()) names.push_back(link->commonName().value_or(""));
    EXPECT_EQ(names, c.chain) << c.name;
  }
  // The authority's own chain is copied, never cut.
  EXPECT_EQ(intermediate->certificate()->chainedCertificates().size(), 1u);
  // A private key goes in as its public half.
  const auto certificate = issue(root, ChainEmbedding::none);
  EXPECT_EQ(certificate->publicKey()->keyBacking()->rawData(), leafKey->publicKey()->keyBacking()->rawData());
}

TEST(CertificateAuthorityTest, RemovingSelfSignedRoot) {
  const auto root = makeRoot();
  const auto intermediate = root.issueIntermediateAuthority(*named("Inter"), kEC, CertificateValidity::days(5),
                                                            CertificateSerialNumber::integer(2), std::nullopt,
                                                            SignatureDigest::automatic, ChainEmbedding::fullChain);
  EXPECT_EQ(removingSelfSignedRoot(PKIBuilder::cloneChain(*root.certificate())), nullptr);
  const auto copy = PKIBuilder::cloneChain(*intermediate->certificate());
  const auto head = removingSelfSignedRoot(copy);
  EXPECT_EQ(head, copy);
  EXPECT_EQ(head->chainedCertificate(), nullptr);
  // An intermediate at the end of a chain stays.
  const auto lone = PKIBuilder::cloneChain(*intermediate->certificate());
  lone->setChainedCertificate(nullptr);
  EXPECT_EQ(removingSelfSignedRoot(lone), lone);
}

X509* versionOneSelfSigned(EVP_PKEY* key) {
  X509* x509 = X509_new();
  X509_set_version(x509, 0);
  ASN1_INTEGER_set(X509_get_serialNumber(x509), 1);
  X509_gmtime_adj(X509_getm_notBefore(x509), 0);
  X509_gmtime_adj(X509_getm_notAfter(x509), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x509), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("v1"), -1, -1, 0);
  X509_set_issuer_name(x509, X509_get_subject_name(x509));
  X509_set_pubkey(x509, key);
  X509_sign(x509, key, EVP_sha256());
  return x509;
}

TEST(CertificateAuthorityTest, OpeningOverIdentities) {
  const auto root = makeRoot();
  const auto leaf = root.issueIdentity(*named("leaf"), kEC, CertificateProfile::openVPNClient(),
                                       CertificateValidity::days(1), CertificateSerialNumber::integer(3));
  EXPECT_EQ(errorOf([&] { CertificateAuthority{leaf}; }),
            PKIError::invalidInput("Identity certificate is not a CA certificate"));
  EXPECT_FALSE(leaf->certificate()->isCertificateAuthority());

  const auto key = Key::generate(kEC);
  OwnedKey openssl(key->makeOpenSSLKey());
  OwnedX509 v1(versionOneSelfSigned(openssl.get()));
  int length = i2d_X509(v1.get(), nullptr);
  Data der(static_cast<std::size_t>(length));
  unsigned char* cursor = der.data();
  i2d_X509(v1.get(), &cursor);
  const auto opened = CertificateAuthority(Identity::make(Certificate::fromDerData(der), key));
  const auto issued = opened.issueCertificate(*Key::generate(kEC), *named("under v1"), CertificateProfile::openVPNClient(),
                                              CertificateValidity::days(1), CertificateSerialNumber::integer(4));
  EXPECT_EQ(issued->issuer()->commonName(), "v1");
}

TEST(CertificateAuthorityTest, RefusedIssues) {
  const auto root = makeRoot();
  const auto validity = CertificateValidity::days(1);
  const auto serial = CertificateSerialNumber::integer(9);
  const auto key = Key::generate(kEC);
  auto caWithServerAuth = CertificateProfile::intermediateCertificateAuthority();
  caWithServerAuth.extendedKeyUsage = {{EKU::Kind::serverAuth, {}}};
  auto caWithCodeSigning = CertificateProfile::intermediateCertificateAuthority();
  caWithCodeSigning.extendedKeyUsage = {{EKU::Kind::codeSigning, {}}};
  auto namedOID = CertificateProfile::openVPNClient();
  namedOID.customExtensions = {{"commonName", false, {0x05, 0x00}}};
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(errorOf([&] { root.issueIdentity(*named("x"), kEC, caWithServerAuth, validity, serial); }),
            PKIError::invalidCertificateProfile("CA certificates must not include TLS client/server EKU"));
  EXPECT_NO_THROW(root.issueCertificate(*key, *named("x"), caWithCodeSigning, validity, serial));
  EXPECT_EQ(errorOf([&] {
              root.issueCertificate(*key, *named("x"), CertificateProfile::openVPNClient(), {now, now}, serial);
            }),
            PKIError::invalidInput("Certificate notBefore must be before notAfter"));
  EXPECT_EQ(errorOf([&] { root.issueCertificate(*key, *named("x"), namedOID, validity, serial); }),
            PKIError::invalidInput("Invalid custom extension OID commonName"));
  EXPECT_EQ(errorOf([&] {
              root.issueCertificate(*key, *named("x"), CertificateProfile::openVPNClient(), validity,
                                    CertificateSerialNumber::hex("zz"));
            }),
            PKIError::invalidInput("Invalid serial hex string"));

  const auto certificate = root.issueCertificate(*key, *named("x"), CertificateProfile::openVPNClient(), validity, serial);
  EXPECT_EQ(errorOf([&] { Identity::make(certificate, key->publicKey()); }),
            PKIError::invalidInput("Key is not a private key"));
  EXPECT_EQ(errorOf([&] { Identity::make(certificate, Key::generate(kEC)); }), PKIError::keyCertificateMismatch());
  EXPECT_NE(Identity::make(certificate, Key::generate(kEC), false, false), nullptr);
  EXPECT_NE(Identity::make(certificate, key), nullptr);
}

TEST(CertificateAuthorityTest, WrittenFields) {
  const auto root = makeRoot();
  auto profile = CertificateProfile::openVPNClient();
  profile.customExtensions = {{"1.3.6.1.4.1.99999.1", true, {0x0c, 0x02, 'h', 'i'}}};
  const auto year = [](int y) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = 5;
    tm.tm_mday = 1;
    return std::chrono::system_clock::from_time_t(timegm(&tm));
  };
  const auto subject = DistinguishedName::fromComponents(
      {.commonName = "leaf", .organizationName = "Acme", .countryName = "CH",
       .additionalAttributes = {{DistinguishedName::AttributeType::organizationalUnitName, {"B", "A"}}}});
  const auto certificate = root.issueCertificate(*Key::generate(kEC), *subject, profile, {year(2049), year(2051)},
                                                 CertificateSerialNumber::integer(5));
  const auto x509 = x509Of(*certificate);
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(x509.get())), V_ASN1_UTCTIME);
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(x509.get())), V_ASN1_GENERALIZEDTIME);
  EXPECT_EQ(certificate->notBefore(), year(2049));

  OpenSSLFolder folder;
  folder.write("c.pem", certificate->pemString());
  const auto run = folder.run("openssl x509 -in c.pem -noout -subject -text");
  EXPECT_NE(run.output.find("subject=C = CH, O = Acme, OU = B, OU = A, CN = leaf"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("1.3.6.1.4.1.99999.1: critical\n                ..hi"), std::string::npos) << run.output;
  const auto layout = extensionLayout(*certificate);
  ASSERT_FALSE(layout.empty());
  EXPECT_EQ(layout.back(), (std::pair{OBJ_txt2nid("1.3.6.1.4.1.99999.1"), true}));
}

TEST(CertificateAuthorityTest, IssuesForSigningRequests) {
  const auto root = makeRoot();
  OpenSSLFolder folder;
  folder.write("root.pem", root.certificate()->pemString());
  const auto validity = CertificateValidity::days(1);
  for (const char* algorithm : {"-algorithm RSA -pkeyopt rsa_keygen_bits:2048", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384",
                                "-algorithm ED25519"}) {
    const auto made = folder.run(std::string("openssl genpkey ") + algorithm +
                                 " -out k.pem && openssl req -new -key k.pem -subj '/CN=requested' -out r.pem");
    ASSERT_EQ(made.status, 0) << made.output;
    const auto request = CertificateRequest::fromPemString(folder.read("r.pem"));
    const auto certificate = root.issueCertificate(request, CertificateProfile::openVPNClient(), validity,
                                                   CertificateSerialNumber::random(12));
    folder.write("leaf.pem", certificate->pemString());
    const auto run = folder.run("openssl verify -CAfile root.pem -purpose sslclient leaf.pem");
    EXPECT_EQ(run.status, 0) << algorithm << "\n" << run.output;
    EXPECT_EQ(certificate->subject()->commonName(), "requested");
  }

  // The caller's profile, not the one the request asks for.
  const auto key = Key::generate(kEC);
  auto asked = CertificateProfile::openVPNServer({"asked.example"}, {});
  asked.includeAuthorityKeyIdentifier = false;
  const CertificateRequest request(*named("asker"), *key, asked);
  const auto certificate = root.issueCertificate(request, CertificateProfile::openVPNClient(), validity,
                                                 CertificateSerialNumber::integer(8));
  EXPECT_EQ(certificate->extendedKeyUsage(), (std::set<EKU>{{EKU::Kind::clientAuth, {}}}));
  EXPECT_TRUE(certificate->subjectAlternativeNames().empty());

  // A request whose signature does not verify proves no possession of its key.
  Data forged = request.derData();
  forged.back() ^= 0x01;
  const auto parsed = CertificateRequest::fromDerData(forged);
  EXPECT_EQ(errorOf([&] {
              root.issueCertificate(parsed, CertificateProfile::openVPNClient(), validity,
                                    CertificateSerialNumber::integer(8));
            }),
            PKIError::invalidInput("CSR signature does not verify"));
}

}  // namespace
}  // namespace corvantis::crypto
