#include "platform/openvpn/ConfigurationWords.hpp"
#include "platform/openvpn/OpenVPNCommandLine.hpp"
#include "platform/openvpn/OpenVPNConfigurationFilter.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

using Words = std::vector<std::string>;

TEST(ConfigurationWords, SplitsLikeOpenVPN) {
  struct Case {
    const char* line;
    Words words;
  } cases[] = {
      {"remote vpn.example.com 1194 udp", {"remote", "vpn.example.com", "1194", "udp"}},
      {"  up   \"/path with/space.sh\" arg\t", {"up", "/path with/space.sh", "arg"}},
      {"up '/literal \\ path'", {"up", "/literal \\ path"}},
      {"x \"a\\\"b\\\\c\"", {"x", "a\"b\\c"}},
      {"x a\\ b", {"x", "a b"}},
      {"x \"\"", {"x", ""}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitConfigurationWords(c.line), c.words) << c.line;
}

TEST(ConfigurationWords, QuotedWordsReadBackUnchanged) {
  for (std::string word : {"plain", "with space", "quote\"inside", "back\\slash", "", "NAME=a b, c"}) {
    EXPECT_EQ(splitConfigurationWords("cmd " + quoteConfigurationWord(word)), (Words{"cmd", word})) << word;
  }
  EXPECT_EQ(joinConfigurationWords({"/sbin/route", "add", "-net", "10.0.0.0"}), "/sbin/route add -net 10.0.0.0");
}

TEST(OpenVPNConfigurationFilter, TakesOutWhatTheAdapterOwns) {
  auto filtered = filterConfiguration(
      "client\n"
      "dev tun0\n"
      "dev-node utun3\n"
      "user nobody\n"
      "group nogroup\n"
      "up \"/scripts/up.sh --flag\"\n"
      "--route-up /scripts/route-up.sh\n"
      "script-security 2\n"
      "management-verify-server\n"
      "route-delay auto\n"
      "remote 192.0.2.1 1194\n"
      "# up not-a-command\n"
      "<ca>\n"
      "dev inside-a-block\n"
      "</ca>\n");
  EXPECT_EQ(filtered.text,
            "client\nremote 192.0.2.1 1194\n# up not-a-command\n<ca>\ndev inside-a-block\n</ca>\n");
  EXPECT_EQ(filtered.dev, "tun0");
  EXPECT_EQ(filtered.devNode, "utun3");
  EXPECT_EQ(filtered.scriptSecurity, 2);
  EXPECT_TRUE(filtered.verifyServer);
  EXPECT_TRUE(filtered.routeDelayAuto);
  EXPECT_EQ(filtered.scripts.at("up"), "/scripts/up.sh --flag");
  EXPECT_EQ(filtered.scripts.at("route-up"), "/scripts/route-up.sh");
}

TEST(OpenVPNConfigurationFilter, AWrappedOptionIsTakenOutAsThePlainOne) {
  const char* const options[] = {"up /scripts/up.sh", "dev tun0", "user nobody", "management 127.0.0.1 7505",
                                 "script-security 3", "route-delay auto", "dev-node utun3"};
  for (const char* option : options) {
    const std::string plain = std::string("remote 192.0.2.1\n") + option + "\n";
    for (const std::string& wrapped : {"setenv opt " + std::string(option), "--setenv opt " + std::string(option)}) {
      SCOPED_TRACE(wrapped);
      const auto a = filterConfiguration(plain);
      const auto b = filterConfiguration("remote 192.0.2.1\n" + wrapped + "\n");
      EXPECT_EQ(b.text, a.text);
      EXPECT_EQ(b.scripts, a.scripts);
      EXPECT_EQ(b.dev, a.dev);
      EXPECT_EQ(b.devNode, a.devNode);
      EXPECT_EQ(b.scriptSecurity, a.scriptSecurity);
      EXPECT_EQ(b.routeDelayAuto, a.routeDelayAuto);
    }
  }
  // OpenVPN takes one wrapper off: a second one is an option it does not know and skips, so
  // the line goes to it as written and nothing of it runs here.
  for (const char* option : options) {
    const std::string text = std::string("setenv opt setenv opt ") + option + "\n";
    SCOPED_TRACE(text);
    const auto nested = filterConfiguration(text);
    EXPECT_EQ(nested.text, text);
    EXPECT_TRUE(nested.scripts.empty());
    EXPECT_FALSE(nested.dev || nested.devNode || nested.scriptSecurity || nested.routeDelayAuto);
  }
  // Options without a rule here stay as written.
  EXPECT_EQ(filterConfiguration("setenv opt block-outside-dns\n").text, "setenv opt block-outside-dns\n");
}

TEST(OpenVPNConfigurationFilter, NotesRedirectGatewayAndWhetherPushedOnesCount) {
  struct Case {
    const char* text;
    bool refuses;
  } cases[] = {
      {"redirect-gateway def1\n", false},
      {"redirect-gateway def1\nroute-nopull\n", true},
      {"redirect-gateway def1\npull-filter ignore redirect-gateway\n", true},
      {"redirect-gateway def1\npull-filter ignore redirect\n", true},
      {"redirect-gateway def1\npull-filter accept redirect-gateway\n", false},
      {"redirect-gateway def1\npull-filter ignore route\n", false},
  };
  for (const auto& c : cases) {
    auto filtered = filterConfiguration(c.text);
    EXPECT_EQ(filtered.refusesPushedRedirect, c.refuses) << c.text;
    EXPECT_EQ(filtered.redirectGateway, (std::vector<Words>{{"redirect-gateway", "def1"}})) << c.text;
    EXPECT_EQ(filtered.text, c.text);
  }
}

TEST(OpenVPNConfigurationFilter, KeepsANumericRouteDelayForOpenVPN) {
  auto filtered = filterConfiguration("route-delay 5 10\r\nverb 3\r\n");
  EXPECT_FALSE(filtered.routeDelayAuto);
  EXPECT_EQ(filtered.text, "route-delay 5 10\r\nverb 3\r\n");
}

TEST(OpenVPNCommandLine, SplitsTheHelpersCommandLine) {
  std::string error;
  auto parsed = OpenVPNCommandLine::parse(
      {"--config", "config.conf", "--machine-readable-output", "--management", "manage.socket", "unix",
       "--management-client-user", "root", "--management-client-group", "wheel", "--management-query-passwords",
       "--management-query-remote", "--management-hold", "--auth-retry", "interact", "--dev-node", "utun",
       "--pull-filter", "ignore", "route-delay", "--script-security", "1", "--setenv", "IV_SSO",
       "webauth,openurl,crtext"},
      error);
  ASSERT_TRUE(parsed) << error;
  EXPECT_EQ(parsed->configPath, "config.conf");
  EXPECT_EQ(parsed->managementPath, "manage.socket");
  EXPECT_EQ(parsed->managementClientUser, "root");
  EXPECT_EQ(parsed->managementClientGroup, "wheel");
  EXPECT_EQ(parsed->devNode, "utun");
  EXPECT_EQ(parsed->scriptSecurity, 1);
  EXPECT_EQ(parsed->passThrough,
            (Words{"--machine-readable-output", "--management-query-passwords", "--management-query-remote",
                   "--management-hold", "--auth-retry", "interact", "--pull-filter", "ignore", "route-delay",
                   "--setenv", "IV_SSO", "webauth,openurl,crtext"}));
}

TEST(OpenVPNCommandLine, RefusesIncompleteCommandLines) {
  const std::vector<Words> cases = {
      {"--management", "manage.socket", "unix"},
      {"--config", "config.conf"},
      {"--config", "config.conf", "--management", "127.0.0.1", "7505"},
      {"--config", "config.conf", "--management", "manage.socket", "unix", "--script-security", "two"},
      {"--config", "config.conf", "--management", "manage.socket", "unix", "--dev-node"},
  };
  for (const auto& arguments : cases) {
    std::string error;
    EXPECT_FALSE(OpenVPNCommandLine::parse(arguments, error)) << joinConfigurationWords(arguments);
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace platform
