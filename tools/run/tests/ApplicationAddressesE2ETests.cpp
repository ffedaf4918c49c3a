// The addresses a connection shows, through the real application and helper against labs that
// push them: the IPv4 address with the netmask its interface was given (subnet and net30
// topologies), the IPv6 address the server pushed and none but that (not the device's own
// link-local one), and the details window's client address in the family the user prefers.
// Every run leaves nothing behind.
#include "tools/run/ApplicationRun.hpp"
#include "tools/run/tests/ApplicationRunTest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tamberlynrun::ApplicationRun;

const std::string name = ApplicationRun::connectionName;
using tamberlynrun::test::ok;

std::string text(const std::vector<std::string>& lines)
{
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    return all;
}

// The text of the value field after the caption `caption` in a view tree.
std::string valueAfter(const std::vector<std::string>& tree, const std::string& caption)
{
    const std::string marker = "text=\"";
    for (auto line = tree.begin(); line != tree.end(); ++line) {
        if (line->find(marker + caption + "\"") == std::string::npos) continue;
        for (auto next = line + 1; next != tree.end(); ++next) {
            const auto at = next->find(marker);
            if (next->find("TextField") == std::string::npos || at == std::string::npos) continue;
            const auto start = at + marker.size();
            return next->substr(start, next->find('"', start) - start);
        }
    }
    return {};
}

class ApplicationAddressesE2E : public tamberlynrun::test::ApplicationRunTest {};

// The server's extra lines in a file of the run's own /tmp, removed with it.
class ServerExtra {
public:
    explicit ServerExtra(const std::string& lines)
    {
        char pattern[] = "/tmp/tmb-addr-XXXXXX";
        if (::mkdtemp(pattern)) folder_ = pattern;
        std::ofstream(path()) << lines;
    }
    ~ServerExtra()
    {
        std::error_code ignored;
        if (!folder_.empty()) fs::remove_all(folder_, ignored);
    }
    fs::path path() const { return folder_ / "server-extra.conf"; }

private:
    fs::path folder_;
};

TEST_F(ApplicationAddressesE2E, TheTunnelsAddressesAreThePushedOnesWithTheirNetmaskAndPrefix)
{
    struct Case {
        const char* name;
        std::string extra;        // lines for the server
        std::string preference;   // MenuDisplayIPAddress
        std::string ipv4, ipv6;   // the connection's addresses
        std::string clientIP;     // the details window's Client IP
    };
    const Case cases[] = {
        {"subnet with IPv6, IPv6 preferred", "server-ipv6 fd00:8::/64\n", "ipv6", "10.8.0.2/255.255.255.0",
         "fd00:8::1000/64", "fd00:8::1000"},
        {"subnet with IPv6, IPv4 preferred", "server-ipv6 fd00:8::/64\n", "ipv4", "10.8.0.2/255.255.255.0",
         "fd00:8::1000/64", "10.8.0.2"},
        {"subnet without IPv6, IPv6 preferred", "", "ipv6", "10.8.0.2/255.255.255.0", "", "10.8.0.2"},
        {"net30 without IPv6", "topology net30\n", "ipv6", "10.8.0.6/255.255.255.255", "", "10.8.0.6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> leftovers;
        {
            helperroot::PrivateEtc etc;
            ASSERT_TRUE(etc.error().empty()) << etc.error();
            ServerExtra extra(c.extra);
            ApplicationRun run({.labName = labName("addr" + std::to_string(&c - cases)),
                                .lab = {.serverExtra = extra.path()},
                                .applicationArguments = {"-MenuDisplayIPAddress", c.preference}});
            ASSERT_TRUE(run.start()) << run.error();
            ASSERT_EQ(run.control("click " + name), ok);
            auto connected = run.waitForState(name, "Connected", 45s);
            ASSERT_TRUE(connected);
            ASSERT_EQ(connected->value("state"), "Connected") << text(connected->log) << run.lab().log();
            EXPECT_EQ(connected->value("ipv4"), c.ipv4) << text(connected->log);
            EXPECT_EQ(connected->value("ipv6"), c.ipv6) << text(connected->log);

            ASSERT_EQ(run.control("click Details…"), ok);
            run.waitForReply("windows", [](const auto& titles) { return !titles.empty(); }, 5s);
            ASSERT_EQ(run.control("press Tamberlyn Details\tStatistics"), ok);
            std::optional<std::vector<std::string>> tree;
            for (int i = 0; i < 50; ++i) {
                tree = run.control("tree Tamberlyn Details");
                if (tree && valueAfter(*tree, "Client IP:") == c.clientIP) break;
                std::this_thread::sleep_for(100ms);
            }
            ASSERT_TRUE(tree);
            EXPECT_EQ(valueAfter(*tree, "Client IP:"), c.clientIP) << text(*tree);

            ASSERT_EQ(run.control("click " + name), ok);
            auto disconnected = run.waitForState(name, "Disconnected", 30s);
            ASSERT_TRUE(disconnected && disconnected->value("state") == "Disconnected");
            run.finish();
            leftovers = run.leftovers();
        }
        EXPECT_TRUE(leftovers.empty()) << ::testing::PrintToString(leftovers);
    }
}

} // namespace
