#include "platform/openvpn/OpenVPNLogLines.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

std::vector<std::string> pieces(const std::string& text) {
  // The driver cuts a log message at every comma; P2 is the start of the text.
  std::vector<std::string> out = {"time", "flags"};
  std::size_t start = 0;
  while (true) {
    auto comma = text.find(',', start);
    out.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

TEST(ManagementLogMessage, KeepsCommasOfTheText) {
  auto message = ManagementLogMessage::parse(">LOG:1700000000,I,PUSH: Received control message: 'PUSH_REPLY,ping 10'");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->time, "1700000000");
  EXPECT_EQ(message->flags, "I");
  EXPECT_EQ(message->text, "PUSH: Received control message: 'PUSH_REPLY,ping 10'");
  EXPECT_EQ(message->line(), ">LOG:1700000000,I,PUSH: Received control message: 'PUSH_REPLY,ping 10'");
  EXPECT_FALSE(ManagementLogMessage::parse(">STATE:1,CONNECTED"));
  EXPECT_FALSE(ManagementLogMessage::parse(">LOG:1700000000"));
}

TEST(PrivateLogTexts, OneLinePerPushedOptionAndTheNegotiatedCipher) {
  auto lines = privateLogTexts(
      "PUSH: Received control message: 'PUSH_REPLY,dhcp-option DNS 10.8.0.1,route 10.9.0.0 255.255.255.0,,"
      "cipher AES-128-GCM,peer-id 0'");
  EXPECT_EQ(lines, (std::vector<std::string>{"tamberlyn_pushed_option:dhcp-option DNS 10.8.0.1",
                                             "tamberlyn_pushed_option:route 10.9.0.0 255.255.255.0",
                                             "tamberlyn_pushed_option:cipher AES-128-GCM",
                                             "tamberlyn_pushed_option:peer-id 0",
                                             "tamberlyn_crypto=Outgoing Data Channel,AES-128-GCM,128"}));
}

TEST(PrivateLogTexts, CryptoLinesCarryTheDriversPieces) {
  struct Case {
    const char* stock;
    std::vector<std::string> expected;  // P2 onwards
  } cases[] = {
      {"Outgoing Data Channel: Cipher 'AES-256-GCM' initialized with 256 bit key",
       {"tamberlyn_crypto=Outgoing Data Channel", "AES-256-GCM", "256"}},
      {"Data Channel Encrypt: Cipher 'BF-CBC' initialized with 128 bit key",
       {"tamberlyn_crypto=Data Channel Encrypt", "BF-CBC", "128"}},
      {"Control Channel: TLSv1.3, cipher TLSv1.3 TLS_AES_256_GCM_SHA384, peer certificate: 2048 bits RSA, "
       "signature: RSA-SHA256, peer temporary key: 253 bits X25519",
       {"tamberlyn_crypto=Control Channel:", "TLSv1.3", "cipher", "TLS_AES_256_GCM_SHA384", "peer certificate",
        "2048 bit RSA"}},
      {"Control Channel: TLSv1.2, cipher TLSv1.2 ECDHE-ECDSA-AES256-GCM-SHA384, peer certificate: 256 bit "
       "ECprime256v1",
       {"tamberlyn_crypto=Control Channel:", "TLSv1.2", "cipher", "ECDHE-ECDSA-AES256-GCM-SHA384",
        "peer certificate", "256 bit ECprime256v1"}},
  };
  for (const auto& c : cases) {
    auto lines = privateLogTexts(c.stock);
    ASSERT_EQ(lines.size(), 1u) << c.stock;
    auto p = pieces(lines[0]);
    EXPECT_EQ(std::vector<std::string>(p.begin() + 2, p.end()), c.expected) << lines[0];
  }
}

TEST(PrivateLogTexts, OtherTextsGiveNothing) {
  for (const char* text : {"TUN/TAP device utun3 opened", "PUSH: Received control message: 'AUTH_FAILED'",
                           "Initialization Sequence Completed", ""}) {
    EXPECT_TRUE(privateLogTexts(text).empty()) << text;
  }
}

// openvpn's words about its copy of the configuration name the handed file and its own line:
// the copy leaves some lines out, so its line numbers are not the file's.
TEST(HandedConfiguration, OpenVPNsWordsAboutItsCopyNameTheHandedFileAndItsLine) {
  const std::string original = "client\ndev tun\nup /bin/up.sh\nremote a 1194\n\nfrobnicate 1\n<ca>\ndev tun\n</ca>\n";
  const std::string copy = "client\nremote a 1194\n\nfrobnicate 1\n<ca>\ndev tun\n</ca>\n";
  const auto lines = originalLineNumbers(original, copy);
  EXPECT_EQ(lines, (std::vector<std::size_t>{1, 4, 5, 6, 7, 8, 9}));
  const std::string copyPath = "/tmp/connection.Ab12Cd/tamberlyn_openvpn.Xy34Zw/openvpn.conf";
  struct Case {
    std::string line, told;
  };
  const Case cases[] = {
      {"Options error: Unrecognized option or missing or extra parameter(s) in " + copyPath + ":4: frobnicate (2.6.14)",
       "Options error: Unrecognized option or missing or extra parameter(s) in config.conf:6: frobnicate (2.6.14)"},
      {"Options error: In " + copyPath + ":99: out of range", "Options error: In config.conf:99: out of range"},
      {"cannot read " + copyPath + " or " + copyPath + ":1:", "cannot read config.conf or config.conf:1:"},
      {"Cannot load CA certificate file ca.crt (no entries were read)", "Cannot load CA certificate file ca.crt (no entries were read)"},
  };
  for (const auto& c : cases) EXPECT_EQ(namingHandedConfiguration(c.line, copyPath, "config.conf", lines), c.told) << c.line;
}

}  // namespace
}  // namespace platform
