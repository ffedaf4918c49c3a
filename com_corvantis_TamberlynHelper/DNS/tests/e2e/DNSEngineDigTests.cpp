// dig through the engine to dnsmasq upstreams on other loopback addresses.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>

#include "CorvantisCore/Core/Platform.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSProxy.hpp"
#include "com_corvantis_TamberlynHelper/DNS/tests/DNSEngineTestSupport.hpp"

namespace tamberlyn::helper::dns {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using Protocol = DNSEndpoint::DNSNetworkProtocol;

corvantis::IPAddress ip(const std::string& text) { return *corvantis::IPAddress::fromString(text); }

std::uint16_t freePort() {
  return static_cast<std::uint16_t>(*corvantis::Platform::freePortNumber(corvantis::SocketTransport::tcp));
}

// One dnsmasq answering from its own hosts file only, on address:port.
class Dnsmasq {
 public:
  Dnsmasq(const std::filesystem::path& dir, const std::string& address, std::uint16_t port, const std::string& hosts)
      : port_(port) {
    const auto hostsFile = dir / ("hosts-" + address);
    std::ofstream(hostsFile) << hosts;
    ::chmod(hostsFile.c_str(), 0644);
    process_ = std::make_unique<ChildProcess>(
        "/usr/sbin/dnsmasq",
        std::vector<std::string>{"--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                                 "--addn-hosts=" + hostsFile.string(), "--listen-address=" + address,
                                 "--bind-interfaces", "--port=" + std::to_string(port), "--pid-file=",
                                 "--cache-size=0"},
        std::map<std::string, std::string>{}, dir / ("dnsmasq-" + address + ".log"));
    ready_ = eventually([&] { return udpExchange(address, port, query(1, "probe.invalid"), 200ms).has_value(); });
  }
  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
};

struct DigResult {
  std::string output;
  std::chrono::milliseconds elapsed;
};

DigResult dig(const std::string& server, std::uint16_t port, const std::string& name, Protocol protocol,
              int timeoutSeconds = 3) {
  const std::string command = "dig @" + server + " -p " + std::to_string(port) + " " + name +
                              " A +short +tries=1 +timeout=" + std::to_string(timeoutSeconds) +
                              (protocol == Protocol::tcp ? " +tcp" : " +notcp") + " 2>&1";
  const auto begin = std::chrono::steady_clock::now();
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  return {out, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin)};
}

class DNSEngineDigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/dig", X_OK) != 0 || ::access("/usr/sbin/dnsmasq", X_OK) != 0) {
      GTEST_SKIP() << "needs dig and dnsmasq";
    }
    dir_ = *corvantis::Platform::temporaryDirectory("dns-engine-dig");
    ::chmod(dir_.c_str(), 0755);
    primary_ = std::make_unique<Dnsmasq>(dir_, "127.0.0.2", freePort(), "10.1.2.3 www.example.test\n");
    corporate_ = std::make_unique<Dnsmasq>(dir_, "127.0.0.3", freePort(), "10.9.9.9 host.corp.test\n");
    ASSERT_TRUE(primary_->ready() && corporate_->ready());
  }
  void TearDown() override {
    stopEngine();
    primary_.reset();
    corporate_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // The engine in this process, listening on 127.0.0.1 only. The port it picks was free when
  // picked; another test's socket can take it before the bind, so a failed bind picks again.
  void startEngine(const std::vector<std::pair<std::string, std::uint16_t>>& primaries,
                   std::optional<std::pair<std::string, std::uint16_t>> corporate = std::nullopt) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      stopEngine();
      proxy_ = std::make_unique<DNSProxy>(std::vector<corvantis::IPAddress>{ip("127.0.0.1")});
      for (const auto& [address, port] : primaries) {
        proxy_->endpoints()->endpoints().push_back(std::make_shared<DNSEndpoint>(ip(address), port, Protocol::udp));
      }
      if (corporate) {
        proxy_->endpoints()->splitEndpoints()[{"corp", "test"}] = {
            std::make_shared<DNSEndpoint>(ip(corporate->first), corporate->second, Protocol::udp)};
      }
      engineThread_ = std::thread([this] { proxy_->start(); });
      if (proxy_->waitUntilListening(5000ms)) return;
    }
    FAIL() << "the engine never listened";
  }
  void stopEngine() {
    if (!proxy_) return;
    proxy_->stop();
    engineThread_.join();
    proxy_.reset();
  }

  std::filesystem::path dir_;
  std::unique_ptr<Dnsmasq> primary_;
  std::unique_ptr<Dnsmasq> corporate_;
  std::unique_ptr<DNSProxy> proxy_;
  std::thread engineThread_;
};

TEST_F(DNSEngineDigTest, TheConnectionsDomainsGoToItsServersAndTheRestToThePrimaries) {
  startEngine({{"127.0.0.2", primary_->port()}}, std::make_pair(std::string("127.0.0.3"), corporate_->port()));
  for (Protocol protocol : {Protocol::udp, Protocol::tcp}) {
    SCOPED_TRACE(protocol == Protocol::udp ? "UDP" : "TCP");
    EXPECT_EQ(dig("127.0.0.1", proxy_->listenPort(), "www.example.test", protocol).output, "10.1.2.3\n");
    EXPECT_EQ(dig("127.0.0.1", proxy_->listenPort(), "host.corp.test", protocol).output, "10.9.9.9\n");
    // Each server knows only its own names: the primary has no answer for the corporate one.
    EXPECT_EQ(dig("127.0.0.2", primary_->port(), "host.corp.test", protocol).output, "");
  }
}

TEST_F(DNSEngineDigTest, ASilentUpstreamFailsOverAfterAboutTwoSeconds) {
  // A UDP socket that never answers, and a TCP listener that never accepts (connects succeed
  // into its backlog, then nothing comes back).
  std::uint16_t silentPort = 0;
  int silentUDP = boundUDPSocket("127.0.0.4", silentPort);
  int silentTCP = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto sa = loopback4("127.0.0.4", silentPort);
  ASSERT_EQ(::bind(silentTCP, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(silentTCP, 16), 0);
  startEngine({{"127.0.0.4", silentPort}, {"127.0.0.2", primary_->port()}});
  for (Protocol protocol : {Protocol::udp, Protocol::tcp}) {
    SCOPED_TRACE(protocol == Protocol::udp ? "UDP" : "TCP");
    auto result = dig("127.0.0.1", proxy_->listenPort(), "www.example.test", protocol, 6);
    EXPECT_EQ(result.output, "10.1.2.3\n");
    EXPECT_GE(result.elapsed, 1800ms);
    EXPECT_LE(result.elapsed, 3500ms);
  }
  stopEngine();
  ::close(silentUDP);
  ::close(silentTCP);
}

TEST_F(DNSEngineDigTest, ARefusedTCPEndpointIsPassedOverAtOnce) {
  const std::uint16_t closedPort = freePort();
  startEngine({{"127.0.0.1", closedPort}, {"127.0.0.2", primary_->port()}});
  auto result = dig("127.0.0.1", proxy_->listenPort(), "www.example.test", Protocol::tcp);
  EXPECT_EQ(result.output, "10.1.2.3\n");
  EXPECT_LT(result.elapsed, 1500ms);
}

// The engine program as the helper runs it: upstreams on port 53, so root only; it drops to the
// daemon account (or nobody where that account is missing) and still serves.
TEST_F(DNSEngineDigTest, TheEngineProgramDropsRootAndServesOverBothLoopbacks) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (upstreams on port 53, the switch of user)";
  Dnsmasq port53(dir_, "127.0.0.5", 53, "10.5.5.5 www.example.test\n");
  ASSERT_TRUE(port53.ready());
  const bool daemonUser = ::getpwnam("_tamberlyn") != nullptr;
  const std::string user = daemonUser ? "_tamberlyn" : "nobody";
  const std::string group = daemonUser ? "_tamberlyn" : "nogroup";
  const std::uint16_t port = freePort();
  ChildProcess engine(engineProgram(), {"--user", user, "--group", group},
                      {{"LISTENPORT", std::to_string(port)}, {"DNSSERVERS", "bogus 127.0.0.5"}}, dir_ / "engine.log");
  ASSERT_TRUE(eventually([&] { return readText(dir_ / "engine.log").find("Listening on ") != std::string::npos; }));
  const std::string status = readText("/proc/" + std::to_string(engine.pid()) + "/status");
  const auto uid = std::to_string(::getpwnam(user.c_str())->pw_uid);
  EXPECT_NE(status.find("Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid), std::string::npos) << status;
  EXPECT_EQ(dig("127.0.0.1", port, "www.example.test", Protocol::udp).output, "10.5.5.5\n");
  EXPECT_EQ(dig("127.0.0.1", port, "www.example.test", Protocol::tcp).output, "10.5.5.5\n");
  if (readText(dir_ / "engine.log").find("[::1]") != std::string::npos) {
    EXPECT_EQ(dig("::1", port, "www.example.test", Protocol::udp).output, "10.5.5.5\n");
  }
  engine.signal(SIGTERM);
  EXPECT_EQ(engine.waitForExit(5000ms), 0);
}

}  // namespace
}  // namespace tamberlyn::helper::dns
