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

TEST(DNSEngineSettingsTest, ListenAddressesDefaultWhenNoneIsGiven) {
  EXPECT_EQ(parseListenIPs(nullptr), std::nullopt);
  EXPECT_EQ(parseListenIPs(""), std::nullopt);
  EXPECT_EQ(parseListenIPs("bogus"), std::nullopt);
  auto given = parseListenIPs(" 127.0.83.53 bogus ::1");
  ASSERT_TRUE(given);
  ASSERT_EQ(given->size(), 2u);
  EXPECT_EQ((*given)[0].description(), "127.0.83.53");
  EXPECT_EQ((*given)[1].description(), "::1");
}

TEST(DNSEngineSettingsTest, PerDomainEntries) {
  using Labels = std::vector<std::string>;
  struct Case {
    std::string text;
    std::optional<Labels> labels;
    std::vector<std::string> servers;
  };
  const std::vector<Case> cases = {
      {"lab.tamberlyn.test 10.8.0.1  fd00::53", Labels{"lab", "tamberlyn", "test"}, {"10.8.0.1", "fd00::53"}},
      {"Corp.Example. 10.0.0.1 bogus", Labels{"corp", "example"}, {"10.0.0.1"}},
      {"  one 10.0.0.2", Labels{"one"}, {"10.0.0.2"}},
      {"_msdcs.corp 10.0.0.3", Labels{"_msdcs", "corp"}, {"10.0.0.3"}},
      {"corp.example", std::nullopt, {}},
      {"corp.example bogus", std::nullopt, {}},
      {"corp..example 10.0.0.1", std::nullopt, {}},
      {". 10.0.0.1", std::nullopt, {}},
      {"corp/example 10.0.0.1", std::nullopt, {}},
      {"10.0.0.1", std::nullopt, {}},
      {"", std::nullopt, {}},
      {std::string(64, 'a') + ".test 10.0.0.1", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto entry = parseDomainServers(c.text);
    ASSERT_EQ(entry.has_value(), c.labels.has_value());
    if (!entry) continue;
    EXPECT_EQ(entry->first, *c.labels);
    std::vector<std::string> servers;
    for (const auto& address : entry->second) servers.push_back(address.description());
    EXPECT_EQ(servers, c.servers);
  }

  // Numbered from 0 up to the first gap; unusable entries are skipped, a later one for the
  // same domain wins.
  const std::map<std::string, std::string> environment = {{"DNSDOMAIN0", "a.test 10.0.0.1"},
                                                          {"DNSDOMAIN1", "broken"},
                                                          {"DNSDOMAIN2", "b.test 10.0.0.2"},
                                                          {"DNSDOMAIN3", "a.test 10.0.0.3"},
                                                          {"DNSDOMAIN5", "c.test 10.0.0.5"}};
  auto table = domainEndpointsFromEnvironment([&](const std::string& name) -> const char* {
    auto found = environment.find(name);
    return found == environment.end() ? nullptr : found->second.c_str();
  });
  ASSERT_EQ(table.size(), 2u);
  const auto& a = table[Labels{"a", "test"}];
  const auto& b = table[Labels{"b", "test"}];
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]->ipAddress().description(), "10.0.0.3");
  EXPECT_EQ(a[0]->port(), 53);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0]->ipAddress().description(), "10.0.0.2");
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

TEST_F(DNSEngineProcessTest, ListensWhereToldAndNamesItsPerDomainServers) {
  auto engine = launch({{"LISTENPORT", std::to_string(port_)},
                        {"LISTENIPS", "127.0.0.7"},
                        {"DNSSERVERS", "127.0.0.2"},
                        {"DNSDOMAIN0", "lab.test 10.8.0.1 10.8.0.2"},
                        {"DNSDOMAIN1", "corp.test 10.9.0.1"}});
  ASSERT_TRUE(eventually([&] { return output().find("Upstream endpoint/s for lab.test") != std::string::npos; }))
      << output();
  const std::string p = std::to_string(port_);
  EXPECT_NE(output().find("Listening on [127.0.0.7]:" + p + "\n"), std::string::npos) << output();
  EXPECT_NE(output().find("Upstream endpoint/s for corp.test: 10.9.0.1:53\n"), std::string::npos) << output();
  EXPECT_NE(output().find("Upstream endpoint/s for lab.test: 10.8.0.1:53, 10.8.0.2:53\n"), std::string::npos) << output();
  EXPECT_TRUE(udpExchange("127.0.0.7", port_, query(0x0C0C, "x.test", 0x7FFF)));
  EXPECT_FALSE(udpExchange("127.0.0.1", port_, query(0x0C0D, "x.test", 0x7FFF), 300ms));
  engine->signal(SIGTERM);
  EXPECT_EQ(engine->waitForExit(5000ms), 0);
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
