// The build's application started in demonstration mode against the real helper in a test
// root: the first connection reads connected with the sample addresses, traffic and log.
#include "tests/support/app/AppRootSupport.hpp"

using namespace approot;

namespace {

// Expected log messages from the second line on: entry i is compared with log[i + 1], so these 20
// entries and the line before them make the 21 the test waits for. An empty entry keeps its place
// in the count but is not compared, so adding or removing an entry changes that total.
const std::vector<std::string> sampleMessages{
    "Tamberlyn OpenVPN Engine Started",
    "", // the system's line, checked on its own
    "---------",
    "State changed to Connecting",
    "Checking reachability status of connection...",
    "Connection is reachable. Starting connection attempt.",
    "OpenVPN 2.4.10 x86_64-apple-darwin [SSL (OpenSSL)] [LZO] [LZ4] [PKCS11] [MH/RECVDA] [AEAD]",
    "library versions: OpenSSL 1.1.1k  25 Mar 2021, LZO 2.10",
    "Valid endpoint found: 123.45.67.254:1194:udp",
    "TCP/UDP: Preserving recently used remote address: [AF_INET]123.45.67.254:1194",
    "UDP link local: (not bound)",
    "UDP link remote: [AF_INET]123.45.67.254:1194",
    "State changed to Authenticating",
    "[server] Peer Connection Initiated with [AF_INET]123.45.67.254:1194",
    "Opened utun device utun10",
    "/sbin/ifconfig utun10 123.45.67.1 123.45.67.2 mtu 1500 netmask 255.255.255.255 up",
    "Initialization Sequence Completed",
    "DNS mode set to Full",
    "DNS Server/s: 1.1.1.1",
    "State changed to Connected",
};

struct Reading {
    std::map<std::string, std::string> fields;
    std::vector<std::string> log; // messages without their time stamps
};

// Splits each line at its first "=", so a value may hold more of them, and drops lines without
// one. Repeated "log" lines add up in their order; for another key the last value wins.
Reading read(const std::vector<std::string>& lines)
{
    Reading reading;
    for (const auto& line : lines) {
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
        if (key != "log") {
            reading.fields[key] = value;
            continue;
        }
        const auto colon = value.find(": ");
        reading.log.push_back(colon == std::string::npos ? value : value.substr(colon + 2));
    }
    return reading;
}

TEST(DemoModeRoot, ConnectionOneShowsTheSamplesAndTheyStay)
{
    // The skip returns before the test root is made or a helper installed.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    AppRoot root;
    root.installHelperOf("809");
    const fs::path bundle = root.bundle("app", "809");
    Child app({(bundle / "Contents/MacOS/Tamberlyn").string(), "-demoMode", "YES"}, root.appEnvironment());
    const auto rows = root.rowsOnceLaunched();
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->front(), "Sydney Office") << "the demo tree";

    Reading first;
    std::vector<std::string> raw;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Running out of time fails nothing here; the last reading obtained goes on to the checks
    // below, which show how far the connection came.
    while (std::chrono::steady_clock::now() < deadline) {
        auto lines = root.control("connection 1");
        if (lines) {
            raw = *lines;
            first = read(*lines);
        }
        // The count and the last message must both fit, so a log still being filled is read again.
        if (first.log.size() == 21 && first.log.back() == "State changed to Connected") break;
        std::this_thread::sleep_for(100ms);
    }
    // A field the reply lacked reads as an empty string and fails its comparison.
    EXPECT_EQ(first.fields["state"], "Connected");
    EXPECT_EQ(first.fields["ipv4"], "123.45.67.1/255.255.255.0");
    EXPECT_EQ(first.fields["dns"], "123.45.67.10,123.45.67.11");
    EXPECT_EQ(first.fields["in"], "273678336");
    EXPECT_EQ(first.fields["out"], "130023424");
    // Stops the test here on a short log, since the checks below index up to log[20].
    ASSERT_EQ(first.log.size(), 21u) << ::testing::PrintToString(raw);
    EXPECT_TRUE(first.log[0].starts_with("Tamberlyn Linux ")) << first.log[0];
    EXPECT_TRUE(first.log[2].starts_with("Running on ")) << first.log[2];
    EXPECT_EQ(first.log[2].find("macOS"), std::string::npos) << first.log[2];
    for (std::size_t i = 0; i < sampleMessages.size(); ++i)
        if (!sampleMessages[i].empty()) EXPECT_EQ(first.log[i + 1], sampleMessages[i]) << "line " << i + 2;

    // The traffic timer is stopped: seconds later the figures are the same.
    std::this_thread::sleep_for(3s);
    auto again = root.control("connection 1");
    ASSERT_TRUE(again);
    Reading second = read(*again);
    EXPECT_EQ(second.fields["in"], first.fields["in"]);
    EXPECT_EQ(second.fields["out"], first.fields["out"]);
    // Equal logs also mean that no message was added during the wait.
    EXPECT_EQ(second.log, first.log);

    EXPECT_EQ(root.control("choose Quit Tamberlyn"), std::optional(std::vector<std::string>{"OK"}));
    EXPECT_EQ(app.waitFor(20s), 0);
}

} // namespace
