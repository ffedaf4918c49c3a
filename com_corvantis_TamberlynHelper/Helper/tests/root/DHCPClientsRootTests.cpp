// The helper's DHCP clients for real: busybox udhcpc and dhcpcd with the helper's script on one
// end of a veth pair in a namespace of the test's own, a dnsmasq DHCP and DHCPv6 server on the
// other end in a second namespace. The client side runs in a forked child that enters its namespace before it
// makes any thread, so that the client program and the watch see the namespace's interfaces.

#include "com_corvantis_TamberlynHelper/Helper/DHCPClients.hpp"
#include "com_corvantis_TamberlynHelper/Helper/HelperSystemStore.hpp"
#include "platform/sysconfig/DynamicStore.hpp"
#include "tests/support/NetnsHarness.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>

namespace tamberlyn::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::PropertyList;
using Bytes = std::vector<std::uint8_t>;

const std::string service = "State:/Network/Service/com.corvantis.Tamberlyn.tap7";

// The client side; what went wrong, one line each.
std::vector<std::string> clientScenario(const netns::Namespace& client)
{
    // Failures are gathered as text because this runs in a forked child, whose GoogleTest results
    // would not reach the parent; runAgainstServer() carries the lines over in a file.
    std::vector<std::string> failures;
    // Records the message when the condition is false and hands the condition back, so that a
    // caller can stop where later steps depend on it.
    auto check = [&](bool ok, const std::string& what) {
        if (!ok) failures.push_back(what);
        return ok;
    };
    const int fd = ::open(client.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return {"cannot enter the client namespace"};
    ::close(fd);

    auto settings = DHCPClients::systemSettings();
    settings.hook = TAMBERLYN_BINARY_DIR "/com_corvantis_TamberlynHelper/Helper/tamberlyn-dhcp-hook";
    settings.interfaceCheck = 100ms;
    auto store = platform::DynamicStore::create("test");
    auto value = [&](const std::string& key) { return store->copyValue(key); };
    auto address = [] { return netns::capture({"ip", "-4", "-o", "addr", "show", "dev", "tap7"}); };
    {
        DHCPClients clients(settings);
        if (!check(clients.start("tap7"), "the client did not start")) return failures;
        if (!check(netns::waitFor([&] { return value(service + "/IPv4").has_value(); }, 15s), "no IPv4 state"))
            return failures;
        // Read without waiting, so this relies on the DHCP entry being in the store by the time
        // the IPv4 entry appears.
        const auto reply = value(service + "/DHCP");
        check(reply && reply->asDictionary(), "no DHCP reply beside the IPv4 state");
        if (reply && reply->asDictionary()) {
            const auto& options = *reply->asDictionary();
            const std::string domain = "dhcp.tamberlyn.test";
            // A missing option becomes an empty string value, which equals none of the byte values
            // below, so it is reported as a failure and at() is not reached.
            auto option = [&](const char* name) { return options.contains(name) ? options.at(name) : PropertyList(""); };
            check(option("Option_6") == PropertyList(Bytes{10, 77, 0, 1}), "DNS server");
            check(option("Option_15") == PropertyList(Bytes(domain.begin(), domain.end())), "domain");
            check(option("Option_44") == PropertyList(Bytes{10, 77, 0, 3}), "NetBIOS name server");
            check(option("Option_1") == PropertyList(Bytes{255, 255, 255, 0}), "mask");
        }
        check(address().find("inet 10.77.0.5") != std::string::npos, "no leased address on tap7: " + address());
        check(clients.isRunning("tap7"), "the client ended after its lease");

        // Stopped: the lease is released and what the script published is gone.
        clients.stop("tap7");
        // Checked at once, without waitFor: stop() has to finish removing the values and the
        // address before it returns.
        check(!value(service + "/IPv4") && !value(service + "/DHCP"), "values left after the stop");
        check(address().find("inet 10.77.") == std::string::npos, "address left after the stop: " + address());

        // The interface goes away under a running client: the client ends with it.
        if (!check(clients.start("tap7"), "the client did not start again")) return failures;
        check(netns::waitFor([&] { return value(service + "/IPv4").has_value(); }, 15s), "no second lease");
        // Deleting one end of a veth pair deletes the other too, so the server loses its link as
        // well. No stop() call waits for the cleaning up here, hence the polling for both the
        // client's end and the values.
        check(netns::run({"ip", "link", "del", "tap7"}) == 0, "cannot remove tap7");
        check(netns::waitFor([&] { return !clients.isRunning("tap7"); }, 5s), "the client outlived its interface");
        check(netns::waitFor([&] { return !value(service + "/IPv4"); }, 5s), "values left after the interface went");
    }
    return failures;
}

// The DHCPv6 client side; what went wrong, one line each.
std::vector<std::string> ipv6ClientScenario(const netns::Namespace& client)
{
    std::vector<std::string> failures;
    auto check = [&](bool ok, const std::string& what) {
        if (!ok) failures.push_back(what);
        return ok;
    };
    const int fd = ::open(client.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return {"cannot enter the client namespace"};
    ::close(fd);

    auto settings = DHCPClients::systemSettings();
    settings.hook = TAMBERLYN_BINARY_DIR "/com_corvantis_TamberlynHelper/Helper/tamberlyn-dhcp-hook";
    settings.interfaceCheck = 100ms;
    // Both are declared outside the block that holds the clients, so they outlive them and the
    // callback stays valid; the lock lets the callback run on another thread while log() reads.
    std::vector<std::string> logged;
    std::mutex logMutex;
    settings.log = [&](const std::string& line) {
        std::lock_guard lock(logMutex);
        logged.push_back(line);
    };
    auto store = platform::DynamicStore::create("test");
    auto value = [&](const std::string& key) { return store->copyValue(key); };
    // Global scope leaves out the link-local fe80:: address, which does not come from the server.
    auto address = [] { return netns::capture({"ip", "-6", "-o", "addr", "show", "dev", "tap7", "scope", "global"}); };
    auto log = [&] {
        std::lock_guard lock(logMutex);
        std::string text;
        for (const auto& line : logged) text += "\n  " + line;
        return text;
    };
    {
        DHCPClients clients(settings);
        if (!check(clients.startIPv6("tap7"), "the client did not start" + log())) return failures;
        if (!check(netns::waitFor([&] { return value(service + "/IPv6").has_value(); }, 15s), "no IPv6 state" + log()))
            return failures;
        const auto reply = value(service + "/DHCPv6");
        // This is fd00:77::53 as its 16 bytes. The search domain after it, corp.lan, is in DNS
        // wire form: a length before each label (4 for corp, 3 for lan) and a zero at the end.
        const Bytes server{0xfd, 0, 0, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53};
        const Bytes search{4, 'c', 'o', 'r', 'p', 3, 'l', 'a', 'n', 0};
        // Compares the whole dictionary, so an extra option fails as much as a missing one; an
        // absent reply compares unequal too.
        check(reply == PropertyList(PropertyList::Dictionary{{"Option_23", PropertyList::Array{PropertyList(server)}},
                                                             {"Option_24", PropertyList::Array{PropertyList(search)}}}),
              "the DHCPv6 reply: " + (reply ? reply->debugDescription() : std::string("none")));
        check(address().find("inet6 fd00:77::150/128") != std::string::npos, "no leased address on tap7: " + address());
        // IPv4 and IPv6 clients are tracked apart: with just the IPv6 one started, isRunning()
        // must say no.
        check(clients.isRunningIPv6("tap7") && !clients.isRunning("tap7"), "the client ended after its reply");

        // Stopped: what the script published and the address are gone.
        clients.stopIPv6("tap7");
        check(!value(service + "/IPv6") && !value(service + "/DHCPv6"), "values left after the stop");
        check(address().find("fd00:77::") == std::string::npos, "address left after the stop: " + address());

        // The interface goes away under a running client: the client ends with it.
        if (!check(clients.startIPv6("tap7"), "the client did not start again")) return failures;
        // Waits for the key whose removal is checked below; otherwise that check could pass
        // because the value had not been published yet.
        check(netns::waitFor([&] { return value(service + "/DHCPv6").has_value(); }, 15s), "no second reply");
        check(netns::run({"ip", "link", "del", "tap7"}) == 0, "cannot remove tap7");
        check(netns::waitFor([&] { return !clients.isRunningIPv6("tap7"); }, 5s), "the client outlived its interface");
        check(netns::waitFor([&] { return !value(service + "/DHCPv6"); }, 5s), "values left after the interface went");
    }
    return failures;
}

// Runs the scenario in a forked child against dnsmasq with `serverArguments`.
void runAgainstServer(const std::function<std::vector<std::string>(const netns::Namespace&)>& scenario,
                      const std::vector<std::string>& serverArguments, const std::string& serverAddress)
{
    char pattern[] = "/tmp/tmb-dhcp-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path work = pattern;
    // Locals are destroyed in reverse order, also when an ASSERT returns early: leftover clients
    // are ended first, then the namespaces go, and last this removes the folder and the variable.
    struct Cleanup {
        fs::path work;
        ~Cleanup()
        {
            std::error_code ignored;
            fs::remove_all(work, ignored);
            ::unsetenv("TAMBERLYN_RUN_DIR");
        }
    } cleanup{work};
    ::setenv("TAMBERLYN_RUN_DIR", (work / "run").c_str(), 1);

    netns::Namespace server("dhcpsrv"), client("dhcpcli");
    // A scenario killed at the time limit cannot stop its DHCP client, so whatever still runs in
    // the client namespace is ended here.
    struct EndClients {
        const netns::Namespace& ns;
        ~EndClients() { netns::endProcessesIn(ns.path()); }
    } endClients{client};
    ASSERT_EQ(server.ip({"link", "add", "lab-dhcp", "type", "veth", "peer", "name", "tap7", "netns", client.name()}), 0);
    std::vector<std::string> add{"addr", "add", serverAddress, "dev", "lab-dhcp"};
    // A colon marks an IPv6 address. Without nodad it would stay tentative while duplicate
    // detection runs, and a server cannot bind to a tentative address.
    if (serverAddress.find(':') != std::string::npos) add.push_back("nodad");
    ASSERT_EQ(server.ip(add), 0);
    ASSERT_EQ(server.ip({"link", "set", "lab-dhcp", "up"}), 0);
    ASSERT_EQ(client.ip({"link", "set", "tap7", "up"}), 0);
    // Port 0 turns the DNS side off, /dev/null keeps the machine's configuration out, and the log
    // goes to standard error, to be printed when the scenario fails.
    std::vector<std::string> command{"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                                     "--port=0", "--bind-interfaces", "--interface=lab-dhcp", "--leasefile-ro",
                                     "--dhcp-authoritative", "--no-ping", "--log-dhcp", "--log-facility=-", "--pid-file="};
    command.insert(command.end(), serverArguments.begin(), serverArguments.end());
    auto& dnsmasq = server.start(command, (work / "dnsmasq.log").string());
    ASSERT_TRUE(dnsmasq.running());

    const fs::path report = work / "failures";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const auto failures = scenario(client);
        std::ofstream out(report);
        for (const auto& line : failures) out << line << "\n";
        // _exit runs no destructors, so without this close the buffered lines would be lost. For
        // the same reason the child does not tear down the namespaces and the folder, which the
        // parent still uses.
        out.close();
        ::_exit(failures.empty() ? 0 : 1);
    }
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has ended. The
    // waitFor limits inside a scenario add up to 15 + 15 + 5 + 5 = 40 s, which fits in the 60 s
    // allowed here.
    const bool ended = netns::waitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 60s);
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended) << "the client side did not finish";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << netns::readFile(report) << "\ndnsmasq:\n" << netns::readFile(work / "dnsmasq.log");
}

TEST(DHCPClientsRoot, ALeaseFromARealServerComesAndGoes)
{
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    const auto settings = DHCPClients::systemSettings();
    if (settings.busybox.empty()) GTEST_SKIP() << "busybox is not installed";
    // Missing system programs skip the test, but the hook comes from the build directory, so its
    // absence is a failure.
    ASSERT_TRUE(fs::exists(TAMBERLYN_BINARY_DIR "/com_corvantis_TamberlynHelper/Helper/tamberlyn-dhcp-hook"));
    runAgainstServer(clientScenario,
                     {"--dhcp-range=10.77.0.5,10.77.0.5,255.255.255.0,1h", "--dhcp-option=6,10.77.0.1",
                      "--dhcp-option=15,dhcp.tamberlyn.test", "--dhcp-option=44,10.77.0.3"},
                     "10.77.0.1/24");
}

} // namespace
} // namespace tamberlyn::helper

namespace tamberlyn::helper {
namespace {

TEST(DHCPClientsRoot, ADHCPv6ReplyFromARealServerComesAndGoes)
{
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    const auto settings = DHCPClients::systemSettings();
    if (settings.dhcpcd.empty() || settings.unshare.empty()) GTEST_SKIP() << "dhcpcd is not installed";
    ASSERT_TRUE(fs::exists(TAMBERLYN_BINARY_DIR "/com_corvantis_TamberlynHelper/Helper/tamberlyn-dhcp-hook"));
    // The single address, the DNS server and the search domain given here are the ones
    // ipv6ClientScenario() compares with.
    runAgainstServer(ipv6ClientScenario,
                     {"--enable-ra", "--dhcp-range=fd00:77::150,fd00:77::150,64,1h",
                      "--dhcp-option=option6:dns-server,[fd00:77::53]", "--dhcp-option=option6:domain-search,corp.lan"},
                     "fd00:77::1/64");
}

} // namespace
} // namespace tamberlyn::helper
