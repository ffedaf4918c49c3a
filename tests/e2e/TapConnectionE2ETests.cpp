// A TAP connection from the application against the lab's bridged server: the tunnel's
// interface gets its address from the DHCP server behind the server (the helper's DHCP client),
// and with automatic IPv6 also one from the DHCPv6 server there (the helper's DHCPv6 client);
// the connection imports the DNS servers, NetBIOS name server and domains from the replies,
// releases OpenVPN's route delay once the addresses are there, and registers the interface then.
// With automatic IPv6, radvd's router advertisements there add their DNS server and search
// domain (the OpenVPN program's router-advertisement lines), unless "usepeerdns" is false.

#include "tests/e2e/E2EHelperSupport.hpp"
#include "tests/e2e/E2ELab.hpp"

#include "platform/foundation/PropertyListJSON.hpp"
#include "platform/sysconfig/DynamicStore.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

// Where in the driver's lines the first line satisfying `matches` is; the count when none is.
std::size_t indexOf(const e2e::ClientLines& lines, const std::function<bool(const std::string&)>& matches)
{
    for (std::size_t i = 0; i < lines.lines.size(); ++i)
        if (matches(lines.lines[i])) return i;
    return lines.lines.size();
}

// The comma-separated list after " name=" in an INFO line.
std::vector<std::string> infoList(const std::string& info, const std::string& name)
{
    std::vector<std::string> list;
    const auto at = info.find(" " + name + "=");
    if (at == std::string::npos) return list;
    const auto start = at + name.size() + 2;
    const auto text = info.substr(start, info.find(' ', start) - start);
    for (std::size_t from = 0; from < text.size();) {
        const auto end = std::min(text.find(',', from), text.size());
        list.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    return list;
}

// The processes in the namespace that run busybox or dhcpcd: the helper's DHCP clients.
std::size_t dhcpClientsIn(const std::string& netns)
{
    struct stat target {};
    if (::stat(("/run/netns/" + netns).c_str(), &target) != 0) return 0;
    std::size_t count = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        struct stat own {};
        std::error_code unreadable;
        if (::stat((entry.path() / "ns/net").c_str(), &own) != 0 || own.st_ino != target.st_ino) continue;
        const auto exe = fs::read_symlink(entry.path() / "exe", unreadable).filename().string();
        if (!unreadable && (exe == "busybox" || exe == "dhcpcd")) ++count;
    }
    return count;
}

// The strings of an array in a JSON object's entry.
std::vector<std::string> jsonStrings(const std::string& json, const char* key)
{
    std::vector<std::string> strings;
    const auto value = helperroot::parseJSON(json);
    const auto* entry = value.find(key);
    if (!entry || !entry->asArray()) return strings;
    for (const auto& element : *entry->asArray())
        if (element.asString()) strings.push_back(*element.asString());
    return strings;
}

std::vector<std::string> sorted(std::vector<std::string> list)
{
    std::sort(list.begin(), list.end());
    return list;
}

struct TapCase {
    const char* name;
    bool ipv6;     // automatic IPv6, with radvd on the lab's side
    bool peerDNS;  // "usepeerdns" left on
};

} // namespace

class TapConnectionE2E : public ::testing::TestWithParam<TapCase> {};

TEST_P(TapConnectionE2E, ATapConnectionGetsItsAddressByDHCP)
{
    const bool ipv6 = GetParam().ipv6;
    const bool peerDNS = GetParam().peerDNS;
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    std::signal(SIGPIPE, SIG_IGN);
    e2e::PrivateEtc etc;
    ASSERT_TRUE(etc.error().empty()) << etc.error();
    e2e::Lab lab("udp", "tapdhcp", {.device = "tap", .routerAdvertisements = ipv6});
    ASSERT_TRUE(lab.ready()) << lab.log();

    // DHCP on the interface, and OpenVPN's routes held until its address is there.
    const fs::path configuration = lab.folder() / "client-dhcp.conf";
    {
        std::ofstream out(configuration);
        out << "#tamberlyn dhcp true\n" << (ipv6 ? "#tamberlyn ipv6 true\n" : "")
            << (peerDNS ? "" : "#tamberlyn usepeerdns false\n") << "route-delay auto\n"
            << netns::readFile(lab.folder() / "client.conf");
    }

    helperroot::HelperRoot root;
    const fs::path helperPath = root.installHelper(root.helperPath());
    e2e::installHelperTools(root);
    root.copy(TAMBERLYN_DHCP_HOOK, root.root() / "tools/tamberlyn-dhcp-hook");
    const fs::path driverPath = root.signedCopy(TAMBERLYN_E2E_OPENVPN_DRIVER, root.root() / "bin/Tamberlyn",
                                                "com.tamberlynvpn.Tamberlyn", helperroot::team,
                                                {{"CFBundleVersion", PropertyList("1744")}});
    auto helperEnvironment = root.environment(30);
    helperEnvironment["TAMBERLYN_APPLY_SYSTEM_DNS"] = "0";
    helperroot::Child helper({"/usr/sbin/ip", "netns", "exec", lab.clientNetns(), helperPath.string()}, helperEnvironment);
    ASSERT_TRUE(root.waitForSocket());
    helperroot::Child driver({"/usr/sbin/ip", "netns", "exec", lab.clientNetns(), driverPath.string(),
                              "com.corvantis.TamberlynHelper", configuration.string()},
                             root.environment());
    e2e::ClientLines lines(driver);
    auto waitForLine = [&](const std::string& piece, std::chrono::milliseconds limit = 30s) {
        return lines.waitFor([&](const std::string& line) { return line.find(piece) != std::string::npos; }, limit);
    };

    driver.write("connect");
    auto enabled = waitForLine("SENT enableDHCPAndAutoIPv6 ");
    ASSERT_TRUE(enabled) << lines.all() << lab.log();
    const auto interfaceAt = enabled->find("\"interface\":\"");
    ASSERT_NE(interfaceAt, std::string::npos) << *enabled;
    const std::string interface = enabled->substr(interfaceAt + 13, enabled->find('"', interfaceAt + 13) - interfaceAt - 13);
    EXPECT_NE(enabled->find("\"enableDHCP\":true"), std::string::npos) << *enabled;
    EXPECT_NE(enabled->find(std::string("\"enableAutoIPv6\":") + (ipv6 ? "true" : "false")), std::string::npos) << *enabled;

    auto assigned = waitForLine("TAP IPv4 address assigned 10.9.0.");
    ASSERT_TRUE(assigned) << lines.all() << lab.log() << "\ndnsmasq:\n" << netns::readFile(lab.folder() / "dns.log");
    if (peerDNS) ASSERT_TRUE(waitForLine("SENT registerInterface ")) << lines.all();
    ASSERT_TRUE(waitForLine("STATE Connected")) << lines.all();
    auto logged = [&](const std::string& piece) {
        return std::any_of(lines.lines.begin(), lines.lines.end(),
                           [&](const std::string& l) { return l.starts_with("LOG ") && l.find(piece) != std::string::npos; });
    };
    if (ipv6) {
        // The advertisements' router comes with every one of them, whatever "usepeerdns" says.
        const std::string router = "IPv6 Router Advertisement with IP: fe80::";
        EXPECT_TRUE(logged(router) || waitForLine(router)) << lines.all() << netns::readFile(lab.folder() / "radvd.log");
        EXPECT_EQ(logged("DNS server assigned by IPv6 RA: " + lab.value("RA_DNS")), peerDNS) << lines.all();
        EXPECT_EQ(logged("DNS domain assigned by IPv6 RA: " + lab.value("RA_DOMAIN")), peerDNS) << lines.all();
    }
    if (!peerDNS) {
        // Without the peer's DNS there is nothing to register, and no DNS was taken.
        EXPECT_TRUE(std::none_of(lines.lines.begin(), lines.lines.end(), [&](const std::string& l) {
            return l.starts_with("SENT registerInterface ") && l.find(lab.value("RA_DNS")) != std::string::npos;
        })) << lines.all();
        driver.write("info");
        auto info = waitForLine("INFO ");
        ASSERT_TRUE(info) << lines.all();
        EXPECT_EQ(infoList(*info, "dns"), std::vector<std::string>{}) << *info;
        driver.write("disconnect");
        ASSERT_TRUE(waitForLine("STATE Disconnected ")) << lines.all();
        driver.write("quit");
        driver.closeInput();
        EXPECT_EQ(driver.waitFor(10s), 0);
        root.killProgramsRunFromRoot();
        return;
    }

    // The address first, then the release of the routes; the registration only once the
    // lease is published.
    const auto assignedAt = indexOf(lines, [](const std::string& l) { return l.find("TAP IPv4 address assigned 10.9.0.") != std::string::npos; });
    const auto assigned6At = indexOf(lines, [&](const std::string& l) {
        return l.find("TAP IPv6 address assigned " + lab.value("TAP_IPV6_PREFIX")) != std::string::npos;
    });
    if (ipv6) EXPECT_LT(assigned6At, lines.lines.size()) << lines.all();
    const auto releasedAt = indexOf(lines, [](const std::string& l) { return l == managementLine("route-delay-release\n"); });
    const auto registeredAt = indexOf(lines, [](const std::string& l) { return l.starts_with("SENT registerInterface "); });
    EXPECT_LT(assignedAt, releasedAt) << lines.all();
    // The IPv6 wait logs its line after taking the address, and the IPv4 wait may release the
    // routes in between, so only the IPv4 line's place tells the order.
    EXPECT_LT(releasedAt, registeredAt) << lines.all();
    const std::string service = "State:/Network/Service/com.corvantis.Tamberlyn." + interface;
    ::setenv("TAMBERLYN_RUN_DIR", (root.root() / "run").c_str(), 1);
    auto store = platform::DynamicStore::create("test");
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->copyValue(service + "/IPv4")) << service;
    if (ipv6) {
        EXPECT_TRUE(store->copyValue(service + "/DHCPv6")) << service;
    }
    const auto registration = lines.lines[registeredAt];
    const std::string registered = registration.substr(std::string("SENT registerInterface ").size());
    // Each family's servers and domains, in the order their addresses came; the router
    // advertisement's too.
    const auto expectedDNS = ipv6 ? std::vector<std::string>{lab.value("DHCP_DNS"), lab.value("DHCP6_DNS"), lab.value("RA_DNS")}
                                  : std::vector<std::string>{lab.value("DHCP_DNS")};
    const auto expectedDomains = ipv6 ? std::vector<std::string>{lab.value("DHCP6_DOMAIN"), lab.value("DHCP_DOMAIN"),
                                                                 lab.value("RA_DOMAIN")}
                                      : std::vector<std::string>{lab.value("DHCP_DOMAIN")};
    EXPECT_EQ(sorted(jsonStrings(registered, "dnsServers")), sorted(expectedDNS)) << registration << "\n" << lines.all();
    if (ipv6) {
        const auto searchDomains = jsonStrings(registered, "searchDomains");
        EXPECT_NE(std::find(searchDomains.begin(), searchDomains.end(), lab.value("RA_DOMAIN")), searchDomains.end())
            << registration;
    }
    EXPECT_NE(registration.find("\"winsServers\":[\"" + lab.value("DHCP_WINS") + "\"]"), std::string::npos) << registration;

    driver.write("info");
    auto info = waitForLine("INFO ");
    ASSERT_TRUE(info) << lines.all();
    EXPECT_TRUE(info->starts_with("INFO interface=" + interface + " ipv4=10.9.0.")) << *info;
    EXPECT_EQ(sorted(infoList(*info, "dns")), sorted(expectedDNS)) << *info;
    EXPECT_EQ(sorted(infoList(*info, "domains")), sorted(expectedDomains)) << *info;
    EXPECT_NE(info->find(" registered=yes"), std::string::npos) << *info;
    EXPECT_NE(info->find(" wins=" + lab.value("DHCP_WINS")), std::string::npos) << *info;
    // The tunnel carries traffic to the network behind it.
    EXPECT_EQ(lab.runInClient({"ping", "-c", "1", "-W", "2", lab.value("TAP_SERVER_ADDRESS")}), 0);
    if (ipv6) EXPECT_EQ(lab.runInClient({"ping", "-6", "-c", "1", "-W", "2", lab.value("TAP_IPV6_PREFIX") + "1"}), 0);

    // The disconnect ends the registration and with it the DHCP client and its lease.
    driver.write("disconnect");
    ASSERT_TRUE(waitForLine("STATE Disconnected ")) << lines.all();
    EXPECT_TRUE(netns::waitFor([&] { return dhcpClientsIn(lab.clientNetns()) == 0; }, 10s));
    EXPECT_TRUE(netns::waitFor([&] {
        return !store->copyValue(service + "/DHCP") && !store->copyValue(service + "/IPv4") &&
               !store->copyValue(service + "/DHCPv6");
    }, 10s));
    store.reset();
    ::unsetenv("TAMBERLYN_RUN_DIR");
    driver.write("quit");
    driver.closeInput();
    EXPECT_EQ(driver.waitFor(10s), 0);
    root.killProgramsRunFromRoot();
}

INSTANTIATE_TEST_SUITE_P(Addressing, TapConnectionE2E,
                         ::testing::Values(TapCase{"DHCP", false, true}, TapCase{"DHCPAndAutomaticIPv6", true, true},
                                           TapCase{"AutomaticIPv6WithoutPeerDNS", true, false}),
                         [](const auto& info) { return info.param.name; });
