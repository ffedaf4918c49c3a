/*
 * Exercises the configuration factories without any network traffic. Valid input is followed
 * through to the client's kind and to the profile held in the variant, and bad input to the exact
 * error that leaves the factory. The checks work on tables or on std::get, which itself throws
 * when a factory stored the wrong alternative.
 */
#include <gtest/gtest.h>

#include "obfuscation/core/VpnObfsError.hpp"
#include "obfuscation/protocols/TransportConfiguration.hpp"

namespace obfuscation {
namespace {

TEST(TransportConfiguration, EachCaseMakesAClientOfItsKind) {
  // The two obfs4 rows use text that is no real credential, which shows that neither building the
  // configuration nor making the client decodes it. Three arguments choose the certificate form,
  // four the node ID and key form.
  const std::pair<TransportConfiguration, TransportKind> rows[] = {
      {TransportConfiguration::obfs2(), TransportKind::obfs2},
      {TransportConfiguration::obfs3(), TransportKind::obfs3},
      {TransportConfiguration::obfs4("not a certificate", 0, false), TransportKind::obfs4},
      {TransportConfiguration::obfs4("00", "11", 2, true), TransportKind::obfs4},
      {TransportConfiguration::scrambleSuit("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), TransportKind::scrambleSuit},
      {TransportConfiguration::meekLite("https://meek.example.com/", "cdn.example.net"), TransportKind::meekLite},
  };
  for (const auto& [configuration, kind] : rows) {
    EXPECT_EQ(configuration.kind(), kind);
    EXPECT_EQ(configuration.makeClient()->kind(), kind);
  }
}

TEST(TransportConfiguration, ProfilesCarryTheirDefaultPolicies) {
  const auto obfs2 = std::get<Obfs2Profile>(TransportConfiguration::obfs2().value());
  EXPECT_EQ(obfs2.timeoutPolicy.handshakeTimeout, 30);
  // The condition is false only if neither timeout is set, so one check covers both.
  EXPECT_FALSE(obfs2.timeoutPolicy.readTimeout || obfs2.timeoutPolicy.writeTimeout);
  EXPECT_EQ(std::get<Obfs3Profile>(TransportConfiguration::obfs3().value()).timeoutPolicy.handshakeTimeout, 30);
  const auto obfs4 = std::get<Obfs4Profile>(TransportConfiguration::obfs4("cert", 1, true).value());
  EXPECT_EQ(obfs4.timeoutPolicy.handshakeTimeout, 60);
  EXPECT_EQ(obfs4.iatMode, Obfs4IATMode::enabled);
  EXPECT_TRUE(obfs4.biasedDistribution);
  EXPECT_EQ(obfs4.credentials, (Obfs4CredentialSource{Obfs4CredentialSource::Cert{"cert"}}));
  // The password has 32 base32 characters of 5 bits, which is 160 bits or the 20 bytes expected
  // below. Lower case, outer spaces and trailing padding must not change that.
  const auto suit =
      std::get<ScrambleSuitProfile>(TransportConfiguration::scrambleSuit(" abcdefghijklmnopqrstuvwxyz234567== ").value());
  EXPECT_EQ(suit.sharedSecret.size(), 20u);
  EXPECT_EQ(suit.timeoutPolicy.handshakeTimeout, 60);
}

TEST(TransportConfiguration, FactoriesPassTheProfileErrorsOn) {
  struct Row {
    std::string name;
    std::function<void()> build;
    VpnObfsError expected;
  } rows[] = {
      {"iat-mode 3", [] { TransportConfiguration::obfs4("cert", 3, false); },
       VpnObfsError::invalidArgument("obfs4 iat-mode must be 0, 1, or 2")},
      {"iat-mode -1", [] { TransportConfiguration::obfs4("00", "11", -1, false); },
       VpnObfsError::invalidArgument("obfs4 iat-mode must be 0, 1, or 2")},
      {"meek_lite without url", [] { TransportConfiguration::meekLite("", std::nullopt); },
       VpnObfsError::invalidArgument("meek_lite --url is required")},
      {"empty password", [] { TransportConfiguration::scrambleSuit(""); },
       VpnObfsError::missingSecret("VPNOBFS_SCRAMBLESUIT_PASSWORD is required")},
      {"18 bytes", [] { TransportConfiguration::scrambleSuit("ABCDEFGHIJKLMNOPQRSTUVWXYZ234"); },
       VpnObfsError::invalidArgument("scramblesuit password must decode to 20 bytes")},
      {"not base32", [] { TransportConfiguration::scrambleSuit("ABCDEFGHIJKLMNOPQRSTUVWXYZ23456!"); },
       VpnObfsError::invalidArgument("invalid base32 character")},
  };
  for (const auto& row : rows) {
    try {
      row.build();
      // ADD_FAILURE records the failure without leaving the loop, so the remaining rows still run.
      ADD_FAILURE() << row.name << " was accepted";
    } catch (const VpnObfsError& error) {
      EXPECT_EQ(error, row.expected) << row.name << ": " << error.description();
    }
  }
}

}  // namespace
}  // namespace obfuscation
