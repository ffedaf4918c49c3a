// The application's OpenVPN connection against the real helper in a test root and the lab's
// server: the driver program (the connection alone, printing what it sends and its states)
// starts an attempt through the helper, sends the management handshake, disconnects, and ends
// a second attempt by losing the helper.

#include "CorvantisCore/IP/HelperDNSAddress.hpp"
#include "tests/e2e/E2EHelperSupport.hpp"
#include "tests/e2e/E2ELab.hpp"

#include "platform/foundation/PropertyListJSON.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::PropertyList;

namespace {

std::string managementLine(const std::string& data)
{
    auto bytes = platform::jsonData(PropertyList(PropertyList::Dictionary{{"data", PropertyList(data)}}));
    return "SENT sendManagementStringToTask " + std::string(bytes.begin(), bytes.end());
}

const std::vector<std::string> handshake{"version 3\n", "pid\n", "log on\n", "state on\n", "echo on\n", "hold release\n"};

// The requests the driver printed from line `from` on.
std::vector<std::string> sentSince(const e2e::ClientLines& lines, std::size_t from)
{
    std::vector<std::string> sent;
    for (std::size_t i = from; i < lines.lines.size(); ++i)
        if (lines.lines[i].starts_with("SENT ")) sent.push_back(lines.lines[i]);
    return sent;
}

bool startsWith(const std::string& line, const std::string& prefix)
{
    return line.starts_with(prefix);
}

} // namespace

TEST(OpenVPNConnectionE2E, AnAttemptThroughTheHelperEndsByDisconnectAndByTheHelpersLoss)
{
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    std::signal(SIGPIPE, SIG_IGN);
    e2e::PrivateEtc etc;
    ASSERT_TRUE(etc.error().empty()) << etc.error();
    e2e::Lab lab("udp", "driver");
    ASSERT_TRUE(lab.ready()) << lab.log();

    helperroot::HelperRoot root;
    const fs::path helperPath = root.installHelper(root.helperPath());
    e2e::installHelperTools(root);
    const fs::path driverPath = root.signedCopy(TAMBERLYN_E2E_OPENVPN_DRIVER, root.root() / "bin/Tamberlyn",
                                                "com.tamberlynvpn.Tamberlyn", helperroot::team,
                                                {{"CFBundleVersion", PropertyList("1744")}});
    auto helperEnvironment = root.environment(30);
    helperEnvironment["TAMBERLYN_APPLY_SYSTEM_DNS"] = "0";
    helperroot::Child helper({"/usr/sbin/ip", "netns", "exec", lab.clientNetns(), helperPath.string()}, helperEnvironment);
    ASSERT_TRUE(root.waitForSocket());

    helperroot::Child driver({driverPath.string(), "com.corvantis.TamberlynHelper", (lab.folder() / "client.conf").string()},
                             root.environment());
    e2e::ClientLines lines(driver);
    auto waitForLine = [&](const std::string& prefix, std::chrono::milliseconds limit = 20s) {
        return lines.waitFor([&](const std::string& line) { return startsWith(line, prefix); }, limit);
    };

    // The start reaches the helper, which starts OpenVPN and reports the management socket; the
    // handshake follows, six lines in order.
    std::size_t attemptStart = lines.lines.size();
    driver.write("connect");
    ASSERT_TRUE(waitForLine("STATE Connecting")) << lines.all();
    ASSERT_TRUE(waitForLine("SENT startOpenVPN ")) << lines.all();
    ASSERT_TRUE(waitForLine(managementLine("hold release\n"))) << lines.all() << lab.log();
    std::vector<std::string> expected;
    for (const auto& line : handshake) expected.push_back(managementLine(line));
    auto sent = sentSince(lines, attemptStart);
    ASSERT_EQ(sent.size(), 7u) << lines.all();
    EXPECT_TRUE(sent[0].starts_with("SENT startOpenVPN {\"configDir\":\"" + lab.folder().string() + "\"")) << sent[0];
    // The bundle information is the signed copy's.
    EXPECT_NE(sent[0].find("\"guiVersion\":\"Tamberlyn_1.0_1744\""), std::string::npos) << sent[0];
    EXPECT_NE(sent[0].find("\"version\":\"2.6\""), std::string::npos) << sent[0];
    EXPECT_EQ(std::vector<std::string>(sent.begin() + 1, sent.end()), expected);

    // A disconnect (twice) signals OpenVPN and ends the task once; the helper's report ends the
    // attempt and the object is reset.
    const std::size_t disconnectAt = lines.lines.size();
    driver.write("disconnect");
    driver.write("disconnect");
    auto ended = waitForLine("STATE Disconnected ");
    ASSERT_TRUE(ended) << lines.all();
    EXPECT_EQ(*ended, "STATE Disconnected Process Terminated") << lines.all();
    driver.write("status");
    auto status = waitForLine("STATUS ");
    ASSERT_TRUE(status) << lines.all();
    EXPECT_EQ(*status, "STATUS state=Disconnected channel=no force=no pushed=0 pid=none");
    EXPECT_EQ(sentSince(lines, disconnectAt),
              (std::vector<std::string>{managementLine("signal SIGTERM\n"), "SENT terminateTask {}"}))
        << lines.all();
    // Once disconnected, another disconnect sends nothing.
    driver.write("disconnect");
    driver.write("status");
    ASSERT_TRUE(waitForLine("STATUS ")) << lines.all();
    EXPECT_EQ(sentSince(lines, disconnectAt).size(), 2u) << lines.all();
    EXPECT_EQ(std::count(lines.lines.begin(), lines.lines.end(), "STATE Disconnecting Manual"), 1) << lines.all();

    // A second attempt; the helper's loss ends it.
    attemptStart = lines.lines.size();
    driver.write("connect");
    ASSERT_TRUE(waitForLine(managementLine("hold release\n"))) << lines.all();
    ASSERT_EQ(::kill(helper.pid(), SIGKILL), 0);
    EXPECT_TRUE(helper.waitFor(10s));
    ended = waitForLine("STATE Disconnected ");
    ASSERT_TRUE(ended) << lines.all();
    EXPECT_EQ(*ended, "STATE Disconnected IPC Disconnected") << lines.all();
    driver.write("status");
    status = waitForLine("STATUS ");
    ASSERT_TRUE(status) << lines.all();
    EXPECT_EQ(*status, "STATUS state=Disconnected channel=no force=no pushed=0 pid=none");
    const auto second = sentSince(lines, attemptStart);
    EXPECT_EQ(std::count(second.begin(), second.end(), "SENT terminateTask {}"), 0) << lines.all();

    driver.write("quit");
    driver.closeInput();
    EXPECT_EQ(driver.waitFor(10s), 0);
    // The adapter the killed helper left behind goes with the root's other programs.
    root.killProgramsRunFromRoot();
}

// A tunnel from the application, over UDP and over TCP: the connection answers OpenVPN's hold and
// remote requests itself, reaches connected with the tunnel's interface, address and the pushed
// DNS settings, and registers them, so that the helper's DNS proxy answers the pushed name.
class OpenVPNConnectionTunnelE2E : public ::testing::TestWithParam<std::string> {};

TEST_P(OpenVPNConnectionTunnelE2E, ATunnelFromTheApplication)
{
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    std::signal(SIGPIPE, SIG_IGN);
    const std::string proto = GetParam();
    e2e::PrivateEtc etc;
    ASSERT_TRUE(etc.error().empty()) << etc.error();
    e2e::Lab lab(proto, "app" + proto);
    ASSERT_TRUE(lab.ready()) << lab.log();
    ASSERT_EQ(lab.runInClient({"ip", "route", "add", "default", "via", lab.value("SERVER_ADDRESS")}), 0);

    // Full DNS, so that the registration starts the helper's DNS proxy.
    const fs::path configuration = lab.folder() / "client-full-dns.conf";
    {
        std::ofstream out(configuration);
        out << "#tamberlyn dns full\n" << netns::readFile(lab.folder() / "client.conf");
    }

    helperroot::HelperRoot root;
    const fs::path helperPath = root.installHelper(root.helperPath());
    e2e::installHelperTools(root);
    const fs::path driverPath = root.signedCopy(TAMBERLYN_E2E_OPENVPN_DRIVER, root.root() / "bin/Tamberlyn",
                                                "com.tamberlynvpn.Tamberlyn", helperroot::team,
                                                {{"CFBundleVersion", PropertyList("1744")}});
    auto helperEnvironment = root.environment(30);
    helperEnvironment["TAMBERLYN_APPLY_SYSTEM_DNS"] = "0";
    helperroot::Child helper({"/usr/sbin/ip", "netns", "exec", lab.clientNetns(), helperPath.string()}, helperEnvironment);
    ASSERT_TRUE(root.waitForSocket());
    // The application runs where the helper does, so that its route checks see the tunnel.
    helperroot::Child driver({"/usr/sbin/ip", "netns", "exec", lab.clientNetns(), driverPath.string(),
                              "com.corvantis.TamberlynHelper", configuration.string()},
                             root.environment());
    e2e::ClientLines lines(driver);
    auto waitForLine = [&](const std::string& prefix, std::chrono::milliseconds limit = 30s) {
        return lines.waitFor([&](const std::string& line) { return startsWith(line, prefix); }, limit);
    };

    driver.write("connect");
    // The registration runs as the state becomes connected, before the owner hears of it.
    ASSERT_TRUE(waitForLine("SENT registerInterface ")) << lines.all() << lab.log();
    ASSERT_TRUE(waitForLine("STATE Connected")) << lines.all();
    // The remote OpenVPN asked for is the connection's own first endpoint, the configured one.
    EXPECT_NE(std::find(lines.lines.begin(), lines.lines.end(), managementLine("remote ACCEPT\n")), lines.lines.end())
        << lines.all();
    driver.write("info");
    auto info = waitForLine("INFO ");
    ASSERT_TRUE(info) << lines.all();
    EXPECT_TRUE(info->starts_with("INFO interface=utun")) << *info;
    EXPECT_NE(info->find(" ipv4=10.8.0."), std::string::npos) << *info;
    EXPECT_NE(info->find(" mode=Full dns=" + lab.value("PUSHED_DNS") + " domains=" + lab.value("PUSHED_DOMAIN") +
                         " registered=yes endpoint=" + lab.value("SERVER_ADDRESS") + ":" + lab.value("PORT") + ":"),
              std::string::npos)
        << *info;

    // The details window shows the tunnel's address, the server's address OpenVPN reported and the ciphers.
    driver.write("details");
    auto shown = waitForLine("DETAILS ", 10s);
    ASSERT_TRUE(shown) << lines.all();
    EXPECT_NE(shown->find("status=Connected|client=10.8.0."), std::string::npos) << *shown;
    EXPECT_NE(shown->find("|server=" + lab.value("SERVER_ADDRESS") + "|"), std::string::npos) << *shown;
    EXPECT_NE(shown->find("|crypto=Data Channel: "), std::string::npos) << *shown;
    EXPECT_NE(shown->find(", Control Channel: "), std::string::npos) << *shown;

    // The registration started the helper's DNS proxy; it answers the pushed name through the tunnel.
    const std::string listening = std::string("Listening on [") + corvantis::helperDNSAddress + "]:";
    auto engine = lines.waitFor([&](const std::string& l) { return l.find(listening) != std::string::npos; }, 10s);
    if (!engine)
        if (auto said = std::find_if(lines.lines.begin(), lines.lines.end(),
                                     [&](const std::string& l) { return l.find(listening) != std::string::npos; });
            said != lines.lines.end())
            engine = *said;
    ASSERT_TRUE(engine) << lines.all();
    const auto portAt = engine->find(listening) + listening.size();
    const std::string port = engine->substr(portAt, engine->find_first_not_of("0123456789", portAt) - portAt);
    std::string answer;
    lab.runInClient({"dig", "+short", "+time=2", "+tries=2", "-p", port, std::string("@") + corvantis::helperDNSAddress, lab.value("PUSHED_NAME")}, 10s,
                    &answer);
    EXPECT_EQ(answer, lab.value("PUSHED_ROUTE_HOST") + "\n") << lines.all();

    driver.write("disconnect");
    ASSERT_TRUE(waitForLine("STATE Disconnected ")) << lines.all();
    driver.write("quit");
    driver.closeInput();
    EXPECT_EQ(driver.waitFor(10s), 0);
    root.killProgramsRunFromRoot();
}

INSTANTIATE_TEST_SUITE_P(Protocols, OpenVPNConnectionTunnelE2E, ::testing::Values("udp", "tcp"));
