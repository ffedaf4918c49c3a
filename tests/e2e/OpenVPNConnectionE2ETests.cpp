// The application's OpenVPN connection against the real helper in a test root and the lab's
// server: the driver program (the connection alone, printing what it sends and its states)
// starts an attempt through the helper, sends the management handshake, disconnects, and ends
// a second attempt by losing the helper.

#include "tests/e2e/E2EHelperSupport.hpp"
#include "tests/e2e/E2ELab.hpp"

#include "platform/foundation/PropertyListJSON.hpp"

#include <gtest/gtest.h>

#include <csignal>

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
