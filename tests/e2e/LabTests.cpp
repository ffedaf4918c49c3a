// The lab itself, with Debian's openvpn as the client: both transports connect, push the
// route, DNS server and domain, carry traffic, and leave nothing behind.

#include "tests/e2e/E2ELab.hpp"

#include <gtest/gtest.h>

#include <signal.h>

using namespace std::chrono_literals;

namespace {

bool namespaceExists(const std::string& name)
{
    return netns::capture({"ip", "netns", "list"}).find(name) != std::string::npos;
}

// An ended daemon may stay a zombie until init reaps it: that one has ended.
bool runs(pid_t pid)
{
    const std::string status = netns::readFile("/proc/" + std::to_string(pid) + "/status");
    const auto state = status.find("State:");
    return state != std::string::npos && status.find_first_not_of(" \t", state + 6) != std::string::npos &&
           status[status.find_first_not_of(" \t", state + 6)] != 'Z';
}

} // namespace

class LabTest : public ::testing::TestWithParam<std::string> {};

TEST_P(LabTest, ServesAPlainOpenVPNClient)
{
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    std::string serverNetns, clientNetns;
    std::filesystem::path folder;
    pid_t serverPid = 0;
    {
        e2e::Lab lab(GetParam(), "lab" + GetParam());
        ASSERT_TRUE(lab.ready()) << lab.log();
        serverNetns = lab.serverNetns();
        clientNetns = lab.clientNetns();
        folder = lab.folder();
        serverPid = std::stoi(lab.value("SERVER_PID"));

        const std::string clientLog = (lab.folder() / "client.log").string();
        netns::Process client({"ip", "netns", "exec", clientNetns, "openvpn", "--cd", lab.folder().string(), "--config",
                               "client.conf", "--dev", "tun-lab"},
                              clientLog);
        ASSERT_TRUE(netns::waitFor(
            [&] { return netns::readFile(clientLog).find("Initialization Sequence Completed") != std::string::npos; },
            20s))
            << netns::readFile(clientLog) << lab.log();
        const std::string log = netns::readFile(clientLog);
        EXPECT_NE(log.find("route 10.99.0.0 255.255.255.0"), std::string::npos) << log;
        EXPECT_NE(log.find("dhcp-option DNS " + lab.value("PUSHED_DNS")), std::string::npos) << log;
        EXPECT_NE(log.find("dhcp-option DOMAIN " + lab.value("PUSHED_DOMAIN")), std::string::npos) << log;
        for (const char* key : {"SERVER_TUNNEL_ADDRESS", "PUSHED_ROUTE_HOST"}) {
            EXPECT_EQ(lab.runInClient({"ping", "-c", "1", "-W", "2", lab.value(key)}), 0) << key;
        }
    }
    EXPECT_FALSE(namespaceExists(serverNetns));
    EXPECT_FALSE(namespaceExists(clientNetns));
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_FALSE(runs(serverPid));
}

INSTANTIATE_TEST_SUITE_P(Transports, LabTest, ::testing::Values("udp", "tcp"));
