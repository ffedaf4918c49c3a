// A token key's login kept in TokenLogins: the PIN is asked once for as long as the logins
// live, by every key of that token, and asked again once they are gone or the PIN was wrong.

#include "platform/security/TokenIdentities.hpp"
#include "tests/support/SoftHSMTokens.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace {

using platform::TokenLogins;
using platform::test::SoftHSMTokens;

class TokenLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = SoftHSMTokens::missing()) GTEST_SKIP() << *why;
    tokens = std::make_unique<SoftHSMTokens>();
    const auto key = tokens->folder() / "key.pem", certificate = tokens->folder() / "cert.pem";
    ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                           "-subj /CN=login-test -keyout '" + key.string() + "' -out '" + certificate.string() +
                           "' >/dev/null 2>&1")
                              .c_str()),
              0);
    ASSERT_TRUE(tokens->initToken("Login Card"));
    ASSERT_TRUE(tokens->writeIdentity("Login Card", key, certificate));
  }

  // The token's key as a fresh search finds it, as each connection attempt does.
  static std::shared_ptr<const platform::TokenKey> freshKey() {
    auto found = platform::tokenIdentities();
    return found.size() == 1 ? found.front().key : nullptr;
  }

  // Signs a digest with `key`, the PIN prompt answering `pin` and counting its questions.
  bool sign(const std::shared_ptr<const platform::TokenKey>& key, TokenLogins* logins, const std::string& pin = "4711") {
    const platform::Data digest(32, 0x5a);
    std::string error;
    auto signature = key->sign(platform::TokenMechanism::ecdsa, std::nullopt, digest,
                               [&](const std::string& label) {
                                 EXPECT_EQ(label, "Login Card");
                                 ++asked;
                                 return std::optional<std::string>(pin);
                               },
                               &error, logins);
    return signature.has_value();
  }

  std::unique_ptr<SoftHSMTokens> tokens;
  int asked = 0;
};

TEST_F(TokenLoginTest, WithoutKeptLoginsEverySignatureAsks) {
  auto key = freshKey();
  ASSERT_TRUE(key);
  EXPECT_TRUE(sign(key, nullptr));
  EXPECT_TRUE(sign(key, nullptr));
  EXPECT_EQ(asked, 2);
}

TEST_F(TokenLoginTest, AKeptLoginServesEveryKeyOfTheTokenUntilItGoes) {
  auto logins = std::make_unique<TokenLogins>();
  auto first = freshKey();
  ASSERT_TRUE(first);
  EXPECT_TRUE(sign(first, logins.get()));
  EXPECT_TRUE(sign(first, logins.get()));
  // A later search's key, the old one gone: what a reconnect signs with.
  first.reset();
  auto second = freshKey();
  ASSERT_TRUE(second);
  EXPECT_TRUE(sign(second, logins.get()));
  EXPECT_TRUE(sign(second, nullptr));
  EXPECT_EQ(asked, 1);

  // Gone with the logins: the token is logged out.
  logins.reset();
  EXPECT_TRUE(sign(second, nullptr));
  EXPECT_EQ(asked, 2);
}

TEST_F(TokenLoginTest, ARefusedPINKeepsNothingAndIsAskedAgain) {
  TokenLogins logins;
  auto key = freshKey();
  ASSERT_TRUE(key);
  EXPECT_FALSE(sign(key, &logins, "0000"));
  EXPECT_TRUE(sign(key, &logins));
  EXPECT_TRUE(sign(key, &logins));
  EXPECT_EQ(asked, 2);
}

}  // namespace
