// The engine as the helper runs it: root binds the DNS port, the account it switches to serves.
#include <gtest/gtest.h>

#include "CorvantisCore/Core/Platform.hpp"
#include "CorvantisCore/IP/HelperDNSAddress.hpp"
#include "com_corvantis_TamberlynHelper/DNS/tests/DNSEngineTestSupport.hpp"
#include "tests/support/NetnsHarness.hpp"

namespace tamberlyn::helper::dns {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// The real user id of a process, from its status file.
std::string uidOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Uid:", 0) == 0) return line.substr(5, line.find('\t', 5) - 5);
  return {};
}

class DNSEngineRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    dir_ = *corvantis::Platform::temporaryDirectory("dns-engine-root");
  }
  void TearDown() override {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  std::vector<std::string> engine(const std::string& user) const {
    return {"env", "LISTENPORT=53", std::string("LISTENIPS=") + corvantis::helperDNSAddress, "DNSSERVERS=127.0.0.2",
            engineProgram(), "--print-pid", "--user", user, "--group", "nogroup"};
  }
  std::filesystem::path dir_;
};

TEST_F(DNSEngineRootTest, BindsTheDNSPortAsRootThenServesAsItsAccount) {
  netns::Namespace ns("dnsroot");
  const auto log = dir_ / "engine.log";
  auto& process = ns.start(engine("nobody"), log.string());
  const std::string listening = std::string("Listening on [") + corvantis::helperDNSAddress + "]:53\n";
  ASSERT_TRUE(eventually([&] { return netns::readFile(log).find(listening) != std::string::npos; }))
      << netns::readFile(log);
  EXPECT_EQ(uidOf(process.pid()), "65534") << "the account it switched to";
  bool answered = false;
  ASSERT_TRUE(netns::runIn(ns, [&] {
    answered = udpExchange(corvantis::helperDNSAddress, 53, query(0x0D0D, "x.test", 0x7FFF)).has_value();
  }));
  EXPECT_TRUE(answered);
}

TEST_F(DNSEngineRootTest, AFailedSwitchEndsItWithStatus1BeforeItServes) {
  netns::Namespace ns("dnsnouser");
  std::string output;
  EXPECT_EQ(ns.exec(engine("no-such-account-here"), 10s, &output), 1);
  EXPECT_NE(output.find("DNS Engine Running"), std::string::npos) << output;
  EXPECT_EQ(output.find("Listening on "), std::string::npos) << output;
}

}  // namespace
}  // namespace tamberlyn::helper::dns
