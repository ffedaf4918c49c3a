#include "NamespaceHarness.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace platform::testing {
namespace {

using namespace std::chrono_literals;

bool waitExit(pid_t pid, std::chrono::milliseconds timeout, int* status = nullptr) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int s = 0;
    if (waitpid(pid, &s, WNOHANG) == pid) {
      if (status) *status = s;
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

bool waitGone(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (processGone(pid)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return processGone(pid);
}

std::string dump(FakeHelper& helper) {
  std::string text;
  for (const auto& line : helper.lines()) text += line + "\n";
  return text;
}

bool executedProgram(FakeHelper& helper, const std::string& program) {
  auto all = helper.executed();
  return std::any_of(all.begin(), all.end(), [&](const auto& words) { return words.front() == program; });
}

class OpenVPNAdapterE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and TUN devices";
    harness_ = std::make_unique<NamespaceHarness>();
    ASSERT_TRUE(harness_->ready()) << harness_->failure();
    work_ = harness_->directory() + "/client";
  }

  std::unique_ptr<NamespaceHarness> harness_;
  std::string work_;
};

TEST_F(OpenVPNAdapterE2E, ConnectsThroughTheHelperAndCarriesTraffic) {
  FakeHelper helper(harness_->clientNamespacePath(), work_ + "/manage.socket", FakeHelper::Mode::Normal);
  pid_t adapter = harness_->startAdapter(work_);
  helper.start();

  ASSERT_TRUE(helper.waitForLine(",CONNECTED,SUCCESS", 20s)) << harness_->adapterOutput();
  EXPECT_TRUE(helper.sawLine(">OPENTUN:utun"));
  EXPECT_TRUE(executedProgram(helper, "/sbin/ifconfig"));
  EXPECT_TRUE(executedProgram(helper, "/sbin/route"));
  EXPECT_TRUE(helper.sawLine("tamberlyn_pushed_option:dhcp-option DNS 10.232.0.1"));
  EXPECT_TRUE(helper.sawLine("tamberlyn_pushed_option:route 10.233.0.0 255.255.255.0"));
  EXPECT_TRUE(helper.sawLine("tamberlyn_route-gateway=10.232.0.1"));
  EXPECT_TRUE(helper.sawLine("tamberlyn_crypto=Outgoing Data Channel,")) << dump(helper);
  EXPECT_TRUE(helper.sawLine("tamberlyn_crypto=Control Channel:,")) << dump(helper);
  EXPECT_TRUE(helper.sawLine("TUN/TAP device " + helper.deviceName() + " opened"));
  EXPECT_TRUE(helper.sawLine("/sbin/ifconfig " + helper.deviceName() + " inet6 fd32:1::"));

  std::string routes;
  runIn(harness_->clientNamespacePath(), {"ip", "route", "show", "10.233.0.0/24"}, &routes);
  EXPECT_NE(routes.find(helper.deviceName()), std::string::npos) << routes;
  std::string ping;
  EXPECT_EQ(runIn(harness_->clientNamespacePath(), {"ping", "-c", "1", "-W", "3", "10.232.0.1"}, &ping), 0) << ping;

  // The application's disconnect: openvpn ends, the device is handed back and closed.
  auto openvpn = helper.openvpnPid();
  ASSERT_TRUE(openvpn.has_value());
  helper.send("signal SIGTERM\n");
  int status = 0;
  ASSERT_TRUE(waitExit(adapter, 15s, &status)) << harness_->adapterOutput();
  EXPECT_TRUE(helper.waitForLine(">CLOSETUN:", 2s));
  EXPECT_TRUE(waitGone(*openvpn, 2s));
  std::string left;
  EXPECT_FALSE(harness_->tunDevicesLeft(&left)) << left;
}

TEST_F(OpenVPNAdapterE2E, RefusedExecuteFailsTheConnectionCleanly) {
  FakeHelper helper(harness_->clientNamespacePath(), work_ + "/manage.socket", FakeHelper::Mode::RefuseIfconfig);
  pid_t adapter = harness_->startAdapter(work_);
  helper.start();

  int status = 0;
  ASSERT_TRUE(waitExit(adapter, 20s, &status)) << harness_->adapterOutput();
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(helper.sawLine("/sbin/ifconfig was refused by the helper (control-response -1)"));
  EXPECT_NE(harness_->adapterOutput().find("refused by the helper"), std::string::npos);
  EXPECT_FALSE(helper.sawLine(",CONNECTED,SUCCESS"));
  EXPECT_TRUE(helper.sawLine(">CLOSETUN:"));
  auto openvpn = helper.openvpnPid();
  ASSERT_TRUE(openvpn.has_value());
  EXPECT_TRUE(waitGone(*openvpn, 2s));
  std::string left;
  EXPECT_FALSE(harness_->tunDevicesLeft(&left)) << left;
  EXPECT_FALSE(harness_->routesVia(helper.deviceName()));
}

struct KillCase {
  const char* name;
  bool killAdapter;  // else the helper side goes away
  bool afterConnected;  // else right after the device was opened
};

class OpenVPNAdapterKillE2E : public OpenVPNAdapterE2E, public ::testing::WithParamInterface<KillCase> {};

TEST_P(OpenVPNAdapterKillE2E, LeavesNothingBehind) {
  const KillCase& c = GetParam();
  FakeHelper helper(harness_->clientNamespacePath(), work_ + "/manage.socket", FakeHelper::Mode::Normal);
  pid_t adapter = harness_->startAdapter(work_);
  helper.start();
  ASSERT_TRUE(helper.waitForLine(c.afterConnected ? ",CONNECTED,SUCCESS" : ">OPENTUN:", 20s)) << harness_->adapterOutput();
  std::this_thread::sleep_for(c.afterConnected ? 0ms : 300ms);  // openvpn starting up
  std::vector<pid_t> openvpn = childrenOf(adapter);
  std::string device = helper.deviceName();

  if (c.killAdapter) {
    kill(adapter, SIGKILL);
    ASSERT_TRUE(waitExit(adapter, 5s));
  } else {
    helper.die();
    ASSERT_TRUE(waitExit(adapter, 25s)) << harness_->adapterOutput();
  }
  for (pid_t pid : openvpn) EXPECT_TRUE(waitGone(pid, 25s)) << "openvpn " << pid << " still runs";
  if (c.killAdapter) {
    EXPECT_TRUE(helper.waitUntilDisconnected(5s));
  }
  std::string left;
  EXPECT_FALSE(harness_->tunDevicesLeft(&left)) << left;
  EXPECT_FALSE(harness_->routesVia(device));
}

INSTANTIATE_TEST_SUITE_P(Kills, OpenVPNAdapterKillE2E,
                         ::testing::Values(KillCase{"AdapterWhileConnecting", true, false},
                                           KillCase{"AdapterWhenConnected", true, true},
                                           KillCase{"HelperWhileConnecting", false, false},
                                           KillCase{"HelperWhenConnected", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace platform::testing
