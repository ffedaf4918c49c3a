// The engine program as the task runs it: settings from the environment, exit statuses, the
// listening line and the end on SIGTERM.
#include <gtest/gtest.h>

#include "CorvantisCore/Core/Platform.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSEngineMain.hpp"
#include "com_corvantis_TamberlynHelper/DNS/tests/DNSEngineTestSupport.hpp"

namespace tamberlyn::helper::dns {
namespace {

using namespace std::chrono_literals;
using namespace testing;

TEST(DNSEngineSettingsTest, ListenPort) {
  const std::vector<std::pair<const char*, std::optional<std::uint16_t>>> cases = {
      {"+5353", 5353}, {"5353", 5353}, {"65535", 65535}, {"0", std::nullopt}, {"-5", std::nullopt},
      {"53x", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {" 53", std::nullopt},
      {"65536", std::nullopt}, {"99999999999999999999999", std::nullopt}, {nullptr, std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parseListenPort(text), expected) << (text ? text : "(missing)");
  }
}

TEST(DNSEngineSettingsTest, DNSServersSkipWhatIsNotAnAddress) {
  auto servers = parseDNSServers("10.0.0.1  bogus 10.0.0.2 fd00::53 ");
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[0].description(), "10.0.0.1");
  EXPECT_EQ(servers[1].description(), "10.0.0.2");
  EXPECT_EQ(servers[2].description(), "fd00::53");
  EXPECT_TRUE(parseDNSServers("bogus").empty());
}

class DNSEngineProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = corvantis::Platform::temporaryDirectory("dns-engine-test");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    auto port = corvantis::Platform::freePortNumber(corvantis::SocketTransport::tcp);
    ASSERT_TRUE(port);
    port_ = static_cast<std::uint16_t>(*port);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<ChildProcess> launch(const std::map<std::string, std::string>& environment) {
    return std::make_unique<ChildProcess>(engineProgram(), std::vector<std::string>{"-dnsEngine", "YES"}, environment,
                                          dir_ / "output");
  }
  std::string output() const { return readText(dir_ / "output"); }
  // The primaries' line follows the listening line; both are then in the file.
  bool listening() const {
    return eventually([&] { return output().find("Primary upstream endpoint/s: ") != std::string::npos; });
  }

  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
};

TEST_F(DNSEngineProcessTest, UnusableSettingsEndWithStatus1) {
  const std::string port = std::to_string(port_);
  const std::vector<std::map<std::string, std::string>> cases = {
      {{"DNSSERVERS", "127.0.0.2"}},
      {{"LISTENPORT", ""}, {"DNSSERVERS", "127.0.0.2"}},
      {{"LISTENPORT", "0"}, {"DNSSERVERS", "127.0.0.2"}},
      {{"LISTENPORT", "-5"}, {"DNSSERVERS", "127.0.0.2"}},
      {{"LISTENPORT", "53x"}, {"DNSSERVERS", "127.0.0.2"}},
      {{"LISTENPORT", port}},
      {{"LISTENPORT", port}, {"DNSSERVERS", "bogus  also-bogus"}},
  };
  for (const auto& environment : cases) {
    auto engine = launch(environment);
    EXPECT_EQ(engine->waitForExit(5000ms), 1);
    EXPECT_EQ(output(), "");
  }
}

TEST_F(DNSEngineProcessTest, ListensOnBothLoopbacksAndEndsWithStatus0OnSIGTERM) {
  auto engine = launch({{"LISTENPORT", "+" + std::to_string(port_)}, {"DNSSERVERS", "127.0.0.2"}});
  ASSERT_TRUE(listening());
  const std::string p = std::to_string(port_);
  const bool ipv6 = output().find("[::1]") != std::string::npos;
  EXPECT_NE(output().find(ipv6 ? "Listening on [127.0.0.1]:" + p + ", [::1]:" + p + "\n"
                               : "Listening on [127.0.0.1]:" + p + "\n"),
            std::string::npos)
      << output();
  EXPECT_NE(output().find("Primary upstream endpoint/s: 127.0.0.2:53\n"), std::string::npos);
  // Something to answer over each transport: a request the engine rejects itself.
  auto bad = query(0x0A0A, "x.test", 0x7FFF);
  EXPECT_TRUE(udpExchange("127.0.0.1", port_, bad));
  EXPECT_TRUE(tcpExchange("127.0.0.1", port_, bad));
  engine->signal(SIGTERM);
  EXPECT_EQ(engine->waitForExit(5000ms), 0);
  EXPECT_NE(output().find("DNS Engine Shutdown\n"), std::string::npos);
}

TEST_F(DNSEngineProcessTest, SIGINTAlsoEndsIt) {
  auto engine = launch({{"LISTENPORT", std::to_string(port_)}, {"DNSSERVERS", "127.0.0.2"}});
  ASSERT_TRUE(listening());
  engine->signal(SIGINT);
  EXPECT_EQ(engine->waitForExit(5000ms), 0);
}

TEST_F(DNSEngineProcessTest, OnlyTheExactWordDebugSelectsDebugLines) {
  for (const auto& [level, debugLines] : std::vector<std::pair<std::string, bool>>{{"debug", true}, {"Debug", false}}) {
    SCOPED_TRACE(level);
    auto engine = launch({{"LISTENPORT", std::to_string(port_)}, {"DNSSERVERS", "127.0.0.2"}, {"LOGLEVEL", level}});
    ASSERT_TRUE(listening());
    EXPECT_TRUE(udpExchange("127.0.0.1", port_, query(0x0B0B, "x.test", 0x7FFF)));
    engine->signal(SIGTERM);
    EXPECT_EQ(engine->waitForExit(5000ms), 0);
    EXPECT_EQ(output().find("Invalid DNS Request received: ") != std::string::npos, debugLines);
    // No time stamps once the engine has set its logger.
    EXPECT_EQ(output().rfind("DNS Engine Running\n", 0), 0u) << output();
  }
}

TEST_F(DNSEngineProcessTest, APortTakenOnTheTCPSideFailsTheStartWithStatus1) {
  int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto sa = loopback4("127.0.0.1", port_);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  auto engine = launch({{"LISTENPORT", std::to_string(port_)}, {"DNSSERVERS", "127.0.0.2"}});
  EXPECT_EQ(engine->waitForExit(5000ms), 1);
  ::close(taken);
  EXPECT_NE(output().find("Failed to start DNS server: "), std::string::npos) << output();
  EXPECT_EQ(output().find("Listening on "), std::string::npos);
}

}  // namespace
}  // namespace tamberlyn::helper::dns
