/*
 * Checks certificate profiles as plain values and the views over a linked certificate chain. The
 * presets are compared field by field with a table, equality and hashing are exercised together
 * through unordered sets, and usages are mapped to the names that OpenSSL's configuration syntax
 * takes. For the chain, the openssl command makes three certificates, so that program must be
 * installed; their joined PEM text is parsed in one call and the links are followed from the first
 * certificate to the last.
 */
#include "CorvantisCrypto/PKI/CertificateProfile.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

#include "PKITestSupport.hpp"

namespace corvantis::crypto {
namespace {

using KeyUsage = Certificate::KeyUsage;
using ExtendedKeyUsage = Certificate::ExtendedKeyUsage;
using BasicConstraints = CertificateProfile::BasicConstraints;

// Leaves the second member empty, which suits the built-in kinds; usages with an identifier of
// their own come from customOID instead.
ExtendedKeyUsage usage(ExtendedKeyUsage::Kind kind) { return {kind, {}}; }

TEST(CertificateProfileTest, Presets) {
  // One row for each preset call under test. The OpenVPN server row that passes true expects the
  // Netscape flag, and the row that omits the argument expects it off, so the default is pinned
  // too.
  const struct {
    const char* name;
    CertificateProfile profile;
    // A path length of 0 must stay distinct from no path length: the "root" row expects nullopt,
    // while "root 0" expects a stored 0.
    std::optional<BasicConstraints> basicConstraints;
    std::set<KeyUsage> keyUsage;
    std::set<ExtendedKeyUsage> extendedKeyUsage;
    std::vector<SubjectAlternativeName> names;
    bool netscapeServer;
    bool netscapeClient;
  } cases[] = {
      {"root", CertificateProfile::rootCertificateAuthority(), BasicConstraints{true, std::nullopt},
       {KeyUsage::keyCertSign, KeyUsage::cRLSign}, {}, {}, false, false},
      {"root 0", CertificateProfile::rootCertificateAuthority(0), BasicConstraints{true, 0},
       {KeyUsage::keyCertSign, KeyUsage::cRLSign}, {}, {}, false, false},
      {"intermediate", CertificateProfile::intermediateCertificateAuthority(2), BasicConstraints{true, 2},
       {KeyUsage::keyCertSign, KeyUsage::cRLSign}, {}, {}, false, false},
      {"openvpn server", CertificateProfile::openVPNServer({"a", "b"}, {"10.0.0.1"}, true),
       BasicConstraints{false, std::nullopt}, {KeyUsage::digitalSignature, KeyUsage::keyEncipherment},
       {usage(ExtendedKeyUsage::Kind::serverAuth)},
       {SubjectAlternativeName::dns("a"), SubjectAlternativeName::dns("b"), SubjectAlternativeName::ipAddress("10.0.0.1")},
       true, false},
      {"openvpn server, no names", CertificateProfile::openVPNServer({}, {}), BasicConstraints{false, std::nullopt},
       {KeyUsage::digitalSignature, KeyUsage::keyEncipherment}, {usage(ExtendedKeyUsage::Kind::serverAuth)}, {},
       false, false},
      {"openvpn client", CertificateProfile::openVPNClient(true), BasicConstraints{false, std::nullopt},
       {KeyUsage::digitalSignature}, {usage(ExtendedKeyUsage::Kind::clientAuth)}, {}, false, true},
      {"tls server", CertificateProfile::tlsServer({" Name "}, {"::1"}), BasicConstraints{false, std::nullopt},
       {KeyUsage::digitalSignature, KeyUsage::keyEncipherment}, {usage(ExtendedKeyUsage::Kind::serverAuth)},
       {SubjectAlternativeName::dns(" Name "), SubjectAlternativeName::ipAddress("::1")}, false, false},
  };
  for (const auto& c : cases) {
    // Adds the row's name to any failure below, since the checks themselves don't say which preset
    // they ran on.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.profile.basicConstraints, c.basicConstraints);
    EXPECT_EQ(c.profile.keyUsage, c.keyUsage);
    EXPECT_EQ(c.profile.extendedKeyUsage, c.extendedKeyUsage);
    EXPECT_EQ(c.profile.subjectAlternativeNames, c.names);
    // The two key identifier flags and the empty custom extensions are the same for every row, so
    // they have no column in the table.
    EXPECT_TRUE(c.profile.includeSubjectKeyIdentifier);
    EXPECT_TRUE(c.profile.includeAuthorityKeyIdentifier);
    EXPECT_TRUE(c.profile.customExtensions.empty());
    EXPECT_EQ(c.profile.includeOpenVPNNetscapeCertTypeServer, c.netscapeServer);
    EXPECT_EQ(c.profile.includeOpenVPNNetscapeCertTypeClient, c.netscapeClient);
  }
  // With the same path length the two authority presets must be equal in every compared field; a
  // change to only one of them fails here.
  EXPECT_EQ(CertificateProfile::rootCertificateAuthority(1), CertificateProfile::intermediateCertificateAuthority(1));
}

TEST(CertificateProfileTest, EqualityTakesSetsAsSetsAndListsInOrder) {
  // The two usages are listed in opposite orders, which must not matter because the field is a
  // set.
  CertificateProfile a;
  a.keyUsage = {KeyUsage::cRLSign, KeyUsage::digitalSignature};
  CertificateProfile b;
  b.keyUsage = {KeyUsage::digitalSignature, KeyUsage::cRLSign};
  EXPECT_EQ(a, b);
  const auto forward = CertificateProfile::openVPNServer({"a", "b"}, {});
  const auto backward = CertificateProfile::openVPNServer({"b", "a"}, {});
  // Same names in another order make a different profile, since the names are a list.
  EXPECT_NE(forward, backward);
  auto custom = forward;
  custom.customExtensions.push_back({"1.2.3.4", true, {0x05, 0x00}});
  auto notCritical = custom;
  // Differs from custom in the critical flag alone, so equality has to look inside each extension.
  notCritical.customExtensions[0].critical = false;
  // Equal profiles must also hash equally, or duplicates would survive. Of the seven values, b
  // repeats a and custom is given twice, which leaves a, forward, backward, custom and
  // notCritical: five.
  const std::unordered_set<CertificateProfile> set{a, b, forward, backward, custom, notCritical, custom};
  EXPECT_EQ(set.size(), 5u);
  const std::unordered_set<ChainEmbedding> embeddings{ChainEmbedding::none, ChainEmbedding::intermediatesOnly,
                                                      ChainEmbedding::fullChain};
  EXPECT_EQ(embeddings.size(), 3u);
}

TEST(CertificateProfileTest, ConfigurationNames) {
  const std::pair<KeyUsage, const char*> keyUsages[] = {
      {KeyUsage::digitalSignature, "digitalSignature"}, {KeyUsage::nonRepudiation, "nonRepudiation"},
      {KeyUsage::keyEncipherment, "keyEncipherment"},   {KeyUsage::dataEncipherment, "dataEncipherment"},
      {KeyUsage::keyAgreement, "keyAgreement"},         {KeyUsage::keyCertSign, "keyCertSign"},
      {KeyUsage::cRLSign, "cRLSign"},
  };
  for (const auto& [value, name] : keyUsages) EXPECT_EQ(configurationName(value), name);
  // The name is not simply the enumerator's spelling: ocspSigning becomes OCSPSigning, and a
  // custom usage is named by its dotted identifier.
  const std::pair<ExtendedKeyUsage, const char*> extended[] = {
      {usage(ExtendedKeyUsage::Kind::serverAuth), "serverAuth"},
      {usage(ExtendedKeyUsage::Kind::clientAuth), "clientAuth"},
      {usage(ExtendedKeyUsage::Kind::codeSigning), "codeSigning"},
      {usage(ExtendedKeyUsage::Kind::emailProtection), "emailProtection"},
      {usage(ExtendedKeyUsage::Kind::timeStamping), "timeStamping"},
      {usage(ExtendedKeyUsage::Kind::ocspSigning), "OCSPSigning"},
      {ExtendedKeyUsage::customOID("1.3.6.1.5.5.7.3.17"), "1.3.6.1.5.5.7.3.17"},
  };
  for (const auto& [value, name] : extended) EXPECT_EQ(configurationName(value), name);

  EXPECT_TRUE(PKIBuilder::keyUsageOpenSSLNames({}).empty());
  // Sorted before comparing, so the test doesn't depend on the order in which the names are
  // returned.
  auto names = PKIBuilder::keyUsageOpenSSLNames({KeyUsage::keyCertSign, KeyUsage::cRLSign});
  std::sort(names.begin(), names.end());
  // The extra parentheses keep the comma between the braces from being read as a separator of
  // macro arguments.
  EXPECT_EQ(names, (std::vector<std::string>{"cRLSign", "keyCertSign"}));
  auto extendedNames = PKIBuilder::extendedKeyUsageOpenSSLNames(
      {usage(ExtendedKeyUsage::Kind::ocspSigning), ExtendedKeyUsage::customOID("1.2.3")});
  std::sort(extendedNames.begin(), extendedNames.end());
  EXPECT_EQ(extendedNames, (std::vector<std::string>{"1.2.3", "OCSPSigning"}));
}

// Three self-signed certificates from the openssl command, as one PEM text.
std::string threeCertificatesPEM() {
  // Each command ends in &&, so one failure stops the rest and shows up in the status. Error
  // output of openssl req is discarded and the keys go to files, which leaves the PEM text from
  // cat as the result.
  std::string command;
  for (const char* name : {"a", "b", "c"}) {
    command += std::string("openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ") + name +
               ".key -subj /CN=" + name + " -days 1 -out " + name + ".pem 2>/dev/null && ";
  }
  const auto run = testing::runOpenSSLOn({}, command + "cat a.pem b.pem c.pem");
  // EXPECT rather than ASSERT, because GoogleTest's fatal checks can't be used in a function that
  // returns a value.
  EXPECT_EQ(run.status, 0) << run.output;
  return run.output;
}

TEST(CertificateChainTest, ViewsFollowTheLinks) {
  // The certificates are self-signed and none issued another, yet they must come out linked:
  // linking doesn't depend on an issuer relation.
  const auto leaf = Certificate::fromPemString(threeCertificatesPEM());
  ASSERT_NE(leaf, nullptr);
  // Fatal checks come before each further step, as going on with a null link would crash the test
  // program.
  ASSERT_NE(leaf->chainedCertificate(), nullptr);
  const auto middle = leaf->chainedCertificate();
  const auto root = middle->chainedCertificate();
  ASSERT_NE(root, nullptr);

  // Shared pointers compare by address, so this view must hand out the very objects that the links
  // hold. It leaves out the certificate it is called on.
  EXPECT_EQ(leaf->chainedCertificates(), (std::vector<std::shared_ptr<Certificate>>{middle, root}));
  // This view does include the starting certificate, and holds plain pointers that don't keep the
  // certificates alive.
  EXPECT_EQ(leaf->certificateChain(), (std::vector<const Certificate*>{leaf.get(), middle.get(), root.get()}));
  EXPECT_EQ(leaf->chainedCertificatesDER(), (std::vector<Data>{middle->derData(), root->derData()}));
  // The last certificate has nothing after it: both chained views are empty, and its chain is just
  // itself.
  EXPECT_TRUE(root->chainedCertificates().empty());
  EXPECT_TRUE(root->chainedCertificatesDER().empty());
  EXPECT_EQ(root->certificateChain(), (std::vector<const Certificate*>{root.get()}));
}

}  // namespace
}  // namespace corvantis::crypto
