#include "CorvantisCrypto/PKI/CertificateRevocationList.hpp"

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include "CorvantisCrypto/PKI/CertificateAuthority.hpp"
#include "CorvantisCrypto/PKI/OpenSSLPointers.hpp"
#include "CorvantisCrypto/PKI/PKIError.hpp"
#include "PKITestSupport.hpp"

namespace corvantis::crypto {
namespace {

using testing::named;
using testing::errorOf;

using testing::OpenSSLFolder;
using namespace std::chrono_literals;

PKIDate wholeSeconds(PKIDate date) { return PKIDate(std::chrono::seconds(secondsSince1970(date))); }

struct Authority {
  explicit Authority(const std::string& name, const KeyAlgorithm& algorithm = KeyAlgorithm::ec(ECCurve::secp256r1))
      : ca(*named(name), algorithm, CertificateValidity::days(2, PKIDuration(60)), CertificateSerialNumber::integer(1)) {}

  std::shared_ptr<Certificate> issue(std::uint64_t serial) const {
    return ca.issueCertificate(*Key::generate(KeyAlgorithm::ec(ECCurve::secp256r1)), *named("leaf"),
                               CertificateProfile::openVPNClient(), CertificateValidity::days(1, PKIDuration(60)),
                               CertificateSerialNumber::integer(serial));
  }

  CertificateAuthority ca;
};

std::vector<Data> serials(const CertificateRevocationList& list) {
  std::vector<Data> out;
  for (const auto& entry : list.revokedCertificates()) out.push_back(entry.serialNumber);
  return out;
}

TEST(CertificateRevocationListTest, RevokeAndMerge) {
  const Authority root("CRL Root");
  const auto first = root.issue(0x0100);
  const auto second = root.issue(0x02);
  const auto now = std::chrono::system_clock::now();
  const auto validity = CRLValidity::days(7);

  const auto list = root.ca.revoke(*first, std::nullopt, now - 1h, validity);
  EXPECT_TRUE(list.isRevoked(*first));
  EXPECT_FALSE(list.isRevoked(*second));
  EXPECT_EQ(*list.issuer(), *root.ca.certificate()->subject());
  EXPECT_EQ(list.thisUpdate(), wholeSeconds(validity.thisUpdate));
  EXPECT_EQ(list.nextUpdate(), wholeSeconds(validity.nextUpdate));
  ASSERT_EQ(list.revokedCertificates().size(), 1u);
  // A fraction of a second is cut off.
  EXPECT_EQ(list.revokedCertificates()[0].revocationDate, wholeSeconds(now - 1h));

  const auto later = now + 10min;
  const auto merged = root.ca.generateCRL(
      list, {RevocationEntry(*second, now), RevocationEntry(Data{0x01, 0x00}, later), RevocationEntry(Data{0x01}, now)},
      validity);
  EXPECT_EQ(serials(merged), (std::vector<Data>{{0x01}, {0x02}, {0x01, 0x00}}));
  EXPECT_EQ(merged.revocationEntry(*first)->revocationDate, wholeSeconds(later));
  EXPECT_TRUE(merged.isRevoked(*second));
  EXPECT_EQ(list.revokedCertificates().size(), 1u);

  // One serial however many leading zero bytes it is written with.
  const auto padded = root.ca.generateCRL(merged, {RevocationEntry(Data{0x00, 0x00, 0x02}, later)}, validity);
  EXPECT_EQ(serials(padded), (std::vector<Data>{{0x01}, {0x02}, {0x01, 0x00}}));
  EXPECT_EQ(padded.revocationEntry(*second)->revocationDate, wholeSeconds(later));

  const auto empty = root.ca.generateCRL(std::nullopt, {}, validity);
  EXPECT_TRUE(empty.revokedCertificates().empty());
  EXPECT_EQ(CertificateRevocationList::fromPemString(empty.pemString()).derData(), empty.derData());
}

TEST(CertificateRevocationListTest, OpenSSLVerifiesOursAndRejectsTheRevokedLeaf) {
  const Authority root("CRL Root");
  const auto revoked = root.issue(11);
  const auto kept = root.issue(12);
  const auto list = root.ca.revoke(*revoked, std::nullopt, std::chrono::system_clock::now(), CRLValidity::days(1));
  const std::string pem = list.pemString();
  EXPECT_TRUE(pem.starts_with("-----BEGIN X509 CRL-----\n"));
  EXPECT_TRUE(pem.ends_with("\n-----END X509 CRL-----"));
  OpenSSLFolder folder;
  folder.write("root.pem", root.ca.certificate()->pemString());
  folder.write("crl.pem", pem);
  folder.write("revoked.pem", revoked->pemString());
  folder.write("kept.pem", kept->pemString());
  auto run = folder.run("openssl crl -in crl.pem -CAfile root.pem -noout -text");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("verify OK"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Version 2 (0x1)"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Serial Number: 0B"), std::string::npos) << run.output;
  run = folder.run("openssl verify -crl_check -CAfile root.pem -CRLfile crl.pem revoked.pem");
  EXPECT_NE(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("certificate revoked"), std::string::npos) << run.output;
  run = folder.run("openssl verify -crl_check -CAfile root.pem -CRLfile crl.pem kept.pem");
  EXPECT_EQ(run.status, 0) << run.output;
}

TEST(CertificateRevocationListTest, ReadsListsFromOpenSSLCA) {
  const Authority root("OpenSSL CA Root");
  const auto leaf = root.issue(0x1234);
  OpenSSLFolder folder;
  folder.write("root.pem", root.ca.certificate()->pemString());
  folder.write("root.key", root.ca.privateKey()->privateKeyPEM(Key::PrivateKeyPEMEncoding::pkcs8));
  folder.write("leaf.pem", leaf->pemString());
  folder.write("index.txt", "");
  folder.write("crlnumber", "01\n");
  folder.write("ca.cnf",
               "[ca]\ndefault_ca = here\n[here]\ndatabase = index.txt\ncrlnumber = crlnumber\ncertificate = root.pem\n"
               "private_key = root.key\ndefault_md = sha256\ndefault_crl_days = 3\n");
  const auto run = folder.run(
      "openssl ca -config ca.cnf -revoke leaf.pem && openssl ca -config ca.cnf -gencrl -out ca.crl && "
      "openssl crl -in ca.crl -outform DER -out ca.der");
  ASSERT_EQ(run.status, 0) << run.output;
  const auto list = CertificateRevocationList::fromPemString(folder.read("ca.crl"));
  EXPECT_TRUE(list.isRevoked(*leaf));
  EXPECT_FALSE(list.isRevoked(*root.issue(0x12)));
  EXPECT_FALSE(list.isRevoked(*root.issue(0x123400)));
  EXPECT_EQ(*list.issuer(), *root.ca.certificate()->subject());
  ASSERT_TRUE(list.thisUpdate() && list.nextUpdate());
  EXPECT_NEAR(std::chrono::duration<double>(*list.nextUpdate() - *list.thisUpdate()).count(), 3 * 86400, 1);
  const std::string der = folder.read("ca.der");
  EXPECT_EQ(CertificateRevocationList::fromDerData(Data(der.begin(), der.end())).derData(), list.derData());

  // Our own merge takes openssl's list as the existing one.
  const auto merged = root.ca.generateCRL(list, {RevocationEntry(Data{0x12}, std::chrono::system_clock::now())},
                                          CRLValidity::days(1));
  EXPECT_EQ(serials(merged), (std::vector<Data>{{0x12}, {0x12, 0x34}}));
}

// A list of serial zero without nextUpdate, made with OpenSSL itself.
Data bareList(EVP_PKEY* key, const X509_NAME* issuer) {
  OwnedX509CRL list(X509_CRL_new());
  X509_CRL_set_version(list.get(), 1);
  X509_CRL_set_issuer_name(list.get(), issuer);
  ASN1_TIME* now = ASN1_TIME_set(nullptr, time(nullptr));
  X509_CRL_set1_lastUpdate(list.get(), now);
  X509_REVOKED* entry = X509_REVOKED_new();
  ASN1_INTEGER* zero = ASN1_INTEGER_new();
  ASN1_INTEGER_set(zero, 0);
  X509_REVOKED_set_serialNumber(entry, zero);
  X509_REVOKED_set_revocationDate(entry, now);
  X509_CRL_add0_revoked(list.get(), entry);
  X509_CRL_sign(list.get(), key, EVP_sha256());
  ASN1_INTEGER_free(zero);
  ASN1_TIME_free(now);
  unsigned char* buffer = nullptr;
  const int length = i2d_X509_CRL(list.get(), &buffer);
  Data der(buffer, buffer + length);
  OPENSSL_free(buffer);
  return der;
}

TEST(CertificateRevocationListTest, ReadingEdges) {
  const Authority root("Edges");
  OwnedKey key(root.ca.privateKey()->makeOpenSSLKey());
  OwnedX509Name name(X509_NAME_new());
  X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Edges"), -1, -1, 0);
  const Data bare = bareList(key.get(), name.get());
  const auto list = CertificateRevocationList::fromDerData(bare);
  EXPECT_FALSE(list.nextUpdate().has_value());
  EXPECT_EQ(serials(list), (std::vector<Data>{{0x00}}));

  Data trailing = bare;
  trailing.push_back(0);
  EXPECT_EQ(errorOf([&] { CertificateRevocationList::fromDerData(trailing); }), PKIError::invalidInput("Invalid CRL DER"));
  std::string pem = root.ca.generateCRL(std::nullopt, {}, CRLValidity::days(1)).pemString();
  const std::string body = pem.substr(25, pem.size() - 25 - 23);
  EXPECT_NO_THROW(CertificateRevocationList::fromPemString("-----BEGIN CRL-----" + body + "-----END CRL-----"));
  EXPECT_NO_THROW(CertificateRevocationList::fromPemString("-----END X509 CRL-----\n" + pem));
  EXPECT_EQ(errorOf([&] { CertificateRevocationList::fromPemString("-----END X509 CRL-----\n-----BEGIN X509 CRL-----" + body); }),
            PKIError::invalidInput("Invalid CRL PEM"));
  EXPECT_EQ(errorOf([&] { CertificateRevocationList::fromPemString("-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----"); }),
            PKIError::invalidInput("Invalid CRL DER"));
}

TEST(CertificateRevocationListTest, RefusedLists) {
  const Authority root("Mine");
  const Authority other("Other");
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(errorOf([&] { root.ca.generateCRL(std::nullopt, {}, {now, now}); }),
            PKIError::invalidInput("CRL thisUpdate must be before nextUpdate"));
  const auto foreign = other.ca.generateCRL(std::nullopt, {}, CRLValidity::days(1));
  EXPECT_EQ(errorOf([&] { root.ca.generateCRL(foreign, {}, CRLValidity::days(1)); }),
            PKIError::invalidInput("Existing CRL issuer does not match this certificate authority"));
  EXPECT_EQ(errorOf([&] { root.ca.revoke(*other.issue(5), std::nullopt, now, CRLValidity::days(1)); }),
            PKIError::invalidInput("Certificate was not issued by this certificate authority"));

  const Authority edwards("Edwards", KeyAlgorithm::ed25519());
  EXPECT_NO_THROW(edwards.ca.generateCRL(std::nullopt, {RevocationEntry(Data{7}, now)}, CRLValidity::days(1)));
  EXPECT_EQ(errorOf([&] { edwards.ca.generateCRL(std::nullopt, {}, CRLValidity::days(1), SignatureDigest::sha256); }),
            PKIError::unsupported("EdDSA keys do not support externally selected digests"));
}

}  // namespace
}  // namespace corvantis::crypto
