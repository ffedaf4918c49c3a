/*
 * Checks the state behind the filter: how its levels, service name, command replies and lists of
 * VPN interfaces and networks come about. Most tests make a state of their own with create(),
 * while the packet handler and concurrency tests use the one from shared(), which is made at first
 * use. Each state brings a listening IPC server, so every test that makes one stops it before it
 * ends. Clients are recorders: the last to connect gets the log lines, and any disconnection
 * clears that client and rebuilds the lists from the rules that remain.
 */
#include "network-extension/Extension/FilterPacketProvider.hpp"
#include "network-extension/Extension/TamberlynNetworkExtension.hpp"
#include "network-extension/Extension/tests/ExtensionTestSupport.hpp"
#include "platform/foundation/UserDefaults.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace tamberlyn::extension {
namespace {

using extensiontest::RecordingConnection;
using platform::PropertyList;

class ExtensionState : public extensiontest::TemporaryRoots {};

// Tells whether a server is listening by connecting to its socket. Looking for the file would not
// be enough, since a socket file can outlast the process that made it and then refuses
// connections.
bool answers(const std::filesystem::path& socket)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy is bounded and terminated. sun_path is short, 108 bytes on Linux, so the socket
    // path has to fit in it for the probe to reach the right place.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

TEST_F(ExtensionState, SettingsGiveLevelsByExactRawValue)
{
    struct Case {
        std::optional<std::string> protection;
        std::optional<std::string> active;
        ProtectionLevel expectedProtection;
        ActiveLevel expectedActive;
    };
    // Raw values match by exact case: "dns" gives a level, while "DNS" falls back to off. "Full"
    // and "Always" fall back the same way, to off and standard. A missing value ends at the same
    // levels, but by way of the registered defaults.
    const Case cases[] = {
        {"dns", "always", ProtectionLevel::dns, ActiveLevel::always},
        {"DNS", "", ProtectionLevel::off, ActiveLevel::standard},
        {std::nullopt, std::nullopt, ProtectionLevel::off, ActiveLevel::standard},
        {"Full", "Always", ProtectionLevel::off, ActiveLevel::standard},
        {"full", "active", ProtectionLevel::full, ActiveLevel::active},
        {"standard", "standard", ProtectionLevel::standard, ActiveLevel::standard},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(index);
        // The index gives each case its own file, so no value of an earlier case is read. It is
        // increased here, after the trace has taken it, so trace and file name carry the same
        // number.
        platform::UserDefaults defaults("com.tamberlynvpn.test", root / ("defaults" + std::to_string(index++) + ".plist"));
        if (c.protection) defaults.set("ProtectionLevel", PropertyList(*c.protection));
        if (c.active) defaults.set("ActiveLevel", PropertyList(*c.active));
        TamberlynNESettings settings(std::make_shared<corvantis::SettingsUserDefaults>(defaults));
        // The conversion is checked first by itself and then through a state created from the same
        // settings, which must arrive at the same levels.
        EXPECT_EQ(protectionLevelFromSetting(settings.protectionLevel()), c.expectedProtection);
        EXPECT_EQ(activeLevelFromSetting(settings.activeLevel()), c.expectedActive);
        auto state = TamberlynNetworkExtension::create(settings);
        EXPECT_EQ(state->protectionLevel(), c.expectedProtection);
        EXPECT_EQ(state->activeLevel(), c.expectedActive);
        state->ipcServer()->stop();
    }
}

TEST_F(ExtensionState, DefaultsAreRegisteredNotWritten)
{
    platform::UserDefaults defaults("com.tamberlynvpn.test", root / "defaults.plist");
    TamberlynNESettings settings(std::make_shared<corvantis::SettingsUserDefaults>(defaults));
    // Nothing was set, so these values can only come from the registered defaults.
    EXPECT_EQ(settings.protectionLevel(), "off");
    EXPECT_EQ(settings.activeLevel(), "standard");
    // Neither creating the settings nor reading them may write the file, or the defaults would
    // turn into stored choices.
    EXPECT_FALSE(std::filesystem::exists(root / "defaults.plist"));
}

TEST_F(ExtensionState, MachServiceNameComesOnlyFromTextInTheExtensionDictionary)
{
    using Dictionary = PropertyList::Dictionary;
    struct Case {
        const char* name;
        std::optional<corvantis::IPCDictionary> info;
        std::optional<std::string> expected;
    };
    // The lookup can fail at each step on the way to the name, and each has a case: no
    // information, no inner dictionary, a value of another type in its place, a name that is not
    // text, no name. The number 7 is not turned into the text "7".
    const Case cases[] = {
        {"no signature information", std::nullopt, std::nullopt},
        {"no NetworkExtension", Dictionary{}, std::nullopt},
        {"NetworkExtension not a dictionary", Dictionary{{"NetworkExtension", PropertyList("x")}}, std::nullopt},
        {"name is a number",
         Dictionary{{"NetworkExtension", PropertyList(Dictionary{{"NEMachServiceName", PropertyList(std::int64_t{7})}})}},
         std::nullopt},
        {"name missing", Dictionary{{"NetworkExtension", PropertyList(Dictionary{})}}, std::nullopt},
        {"name is text",
         Dictionary{{"NetworkExtension", PropertyList(Dictionary{{"NEMachServiceName", PropertyList("a.b.c")}})}},
         "a.b.c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TamberlynNetworkExtension::machServiceName(c.info), c.expected);
    }
}

TEST_F(ExtensionState, WithoutANameTheServerListensOnTheFallbackName)
{
    // This test program carries no signature, so there is no bundle information at all.
    auto state = TamberlynNetworkExtension::create();
    EXPECT_EQ(state->ipcServer()->serviceName(), std::optional<std::string>(fallbackMachServiceName));
    // The name alone would not show that the server runs, so its socket is tried as well.
    EXPECT_TRUE(answers(socketPath(fallbackMachServiceName)));
    state->ipcServer()->stop();
}

TEST_F(ExtensionState, CreationStartsWithEmptyRulesAndTheThreeIdentifiers)
{
    auto state = TamberlynNetworkExtension::create();
    // There is no log client until one connects, and the rules and the lists made from them start
    // empty.
    EXPECT_EQ(state->ipcConnection(), nullptr);
    EXPECT_TRUE(state->vpnRules().empty());
    EXPECT_TRUE(state->vpnInterfaces().empty());
    EXPECT_TRUE(state->vpnNetworks().empty());
    EXPECT_TRUE(state->allowedExternalNetworks().empty());
    // The comparison is between vectors, so the order of the identifiers counts too.
    EXPECT_EQ(state->allowedAppBundleIDs(),
              (std::vector<std::string>{"com.tamberlynvpn.Tamberlyn", "com.corvantis.TamberlynHelper", "tamberlyn_openvpn"}));
    EXPECT_EQ(state->vpnRulesQueue()->label(), "com.corvantis.Tamberlyn.vpnRules.queue");
    EXPECT_EQ(state->cachedRulesQueue()->label(), "com.corvantis.Tamberlyn.cachedRules.queue");
    state->ipcServer()->stop();
}

TEST_F(ExtensionState, PacketHandlerMakesTheStateOnlyForOutboundPacketsOffLoopback)
{
    FilterPacketProvider provider;
    // Holds an error at first, so that an empty value shows the callback was called without one.
    std::optional<platform::NEFilterError> started{platform::NEFilterError{}};
    provider.startFilter([&](std::optional<platform::NEFilterError> error) { started = error; });
    EXPECT_FALSE(started);
    auto handler = provider.packetHandler();
    ASSERT_TRUE(handler);
    const std::uint8_t packet[20] = {0x45};
    using platform::NETrafficDirection;
    using platform::NWInterfaceType;
    // The handler allows every packet in this test, so the verdict says nothing about the
    // difference between them. What differs is whether the shared state exists afterwards.
    EXPECT_EQ(handler({}, {"eth0", NWInterfaceType::wiredEthernet}, NETrafficDirection::inbound, packet, sizeof packet),
              platform::NEFilterPacketProviderVerdict::allow);
    EXPECT_EQ(handler({}, {"lo", NWInterfaceType::loopback}, NETrafficDirection::outbound, packet, sizeof packet),
              platform::NEFilterPacketProviderVerdict::allow);
    // Neither an inbound packet nor one on loopback may have called shared(), and so no server may
    // be listening yet.
    EXPECT_FALSE(TamberlynNetworkExtension::sharedExists());
    EXPECT_FALSE(answers(socketPath(fallbackMachServiceName)));

    // Outbound and off loopback: this packet makes the state, and its server listens by the time
    // the handler returns.
    EXPECT_EQ(handler({}, {"eth0", NWInterfaceType::wiredEthernet}, NETrafficDirection::outbound, packet, sizeof packet),
              platform::NEFilterPacketProviderVerdict::allow);
    EXPECT_TRUE(TamberlynNetworkExtension::sharedExists());
    EXPECT_TRUE(answers(socketPath(fallbackMachServiceName)));
    TamberlynNetworkExtension::shared()->ipcServer()->stop();
}

TEST_F(ExtensionState, ConcurrentFirstUseMakesOneState)
{
    constexpr int threads = 16;
    std::atomic<int> ready{0};
    // Sized before the threads start, so each thread writes a slot of its own and no lock is
    // needed.
    std::vector<TamberlynNetworkExtension*> seen(threads);
    std::vector<std::thread> workers;
    // The index is captured by value because the loop goes on changing it while the threads run.
    for (int i = 0; i < threads; ++i)
        workers.emplace_back([&, i] {
            // Each thread counts itself and then waits until all 16 have arrived, so that their
            // first calls of shared() come as close together as possible.
            ++ready;
            while (ready.load() < threads) std::this_thread::yield();
            seen[i] = TamberlynNetworkExtension::shared().get();
        });
    // The results may be read only once all threads have ended.
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(std::set<TamberlynNetworkExtension*>(seen.begin(), seen.end()).size(), 1u);
    // Sixteen null pointers would also make a set of one, so null is ruled out separately.
    EXPECT_NE(seen.front(), nullptr);
    TamberlynNetworkExtension::shared()->ipcServer()->stop();
}

TEST_F(ExtensionState, CommandsAnswerOKOnlyToTest)
{
    auto state = TamberlynNetworkExtension::create();
    struct Case {
        const char* command;
        corvantis::IPCDictionary content;
        const char* status;
    };
    // The command has to match exactly: another case, a trailing space or an empty name is
    // refused. The content has no influence on the answer.
    const Case cases[] = {
        {"test", {}, "OK"},
        {"test", {{"anything", PropertyList(true)}}, "OK"},
        {"Test", {}, "INVALID"},
        {"registerWithProvider", {{"uid", PropertyList("x")}}, "INVALID"},
        {"", {}, "INVALID"},
        {"test ", {}, "INVALID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // Validation accepts all of these, even the unknown ones. The refusal comes from
        // processing, so the caller gets a reply with a status.
        EXPECT_TRUE(state->validateCommand(c.command, c.content));
        // No connection is passed, so these answers cannot depend on who asked.
        auto reply = state->processCommand(c.command, c.content, nullptr);
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, (corvantis::IPCDictionary{{"status", PropertyList(c.status)}}));
    }
    state->ipcServer()->stop();
}

TEST_F(ExtensionState, LogLinesGoToTheLatestClientOnlyWithoutWaiting)
{
    auto state = TamberlynNetworkExtension::create();
    auto first = std::make_shared<RecordingConnection>();
    auto second = std::make_shared<RecordingConnection>();
    // With no client connected the line is lost. It is not kept for later, as the single entry of
    // the second client shows below.
    state->relayLog("nobody");
    state->clientConnected(first);
    state->clientConnected(second);
    state->relayLog("one");
    EXPECT_TRUE(first->sent().empty());
    ASSERT_EQ(second->sent().size(), 1u);
    const auto sent = second->sent().front();
    EXPECT_EQ(sent.command, "log");
    EXPECT_EQ(sent.data, (corvantis::IPCDictionary{{"message", PropertyList("one")}}));
    // A line is sent without waiting for an answer, so a slow client does not hold up the code
    // that logs.
    EXPECT_FALSE(sent.wait);
    EXPECT_EQ(sent.timeout, 0);

    // The first client going away clears the log client, even though it is not the latest.
    state->clientDisconnected(first);
    EXPECT_EQ(state->ipcConnection(), nullptr);
    // The second client never disconnected, yet it receives nothing more, because the log client
    // was cleared and not handed back to it.
    state->relayLog("two");
    EXPECT_EQ(second->lines(), std::vector<std::string>{"one"});
    state->clientConnected(first);
    state->relayLog("three");
    // Connecting again makes this client the latest. Lines sent before that, such as "two", are
    // not delivered late.
    EXPECT_EQ(first->lines(), std::vector<std::string>{"three"});
    state->ipcServer()->stop();
}

TEST_F(ExtensionState, DisconnectionRemovesTheClientsRulesAndRebuildsTheLists)
{
    // The parse result is dereferenced unchecked, so the addresses given here have to be valid.
    auto net = [](const char* address, unsigned prefix) { return *IPNetwork::fromString(address, prefix); };
    auto a = std::make_shared<RecordingConnection>();
    auto b = std::make_shared<RecordingConnection>();
    auto state = TamberlynNetworkExtension::create();
    // Each rule holds its id, its interface, its VPN networks, its external networks and the
    // connection that owns it. Networks and interfaces are repeated across the rules on purpose,
    // and rule 3 has no owner.
    state->setVpnRules({
        {"1", {"1", "utun3", {net("10.0.0.0", 8), net("10.8.0.0", 16)}, {net("10.8.0.0", 16), net("192.0.2.0", 24)}, a}},
        {"2", {"2", "utun3", {net("10.0.0.0", 8), net("192.0.2.0", 24)}, {net("198.51.100.0", 24)}, b}},
        {"3", {"3", "utun7", {net("fd00::", 8)}, {net("10.0.0.0", 8), net("2001:db8::", 32)}, nullptr}},
    });

    // A client that owns nothing still rebuilds: the lists now follow the rules.
    state->clientDisconnected(std::make_shared<RecordingConnection>());
    EXPECT_EQ(state->vpnRules().size(), 3u);
    // Rules 1 and 2 share utun3, which is listed once, at its first appearance.
    EXPECT_EQ(state->vpnInterfaces(), (std::vector<std::string>{"utun3", "utun7"}));
    EXPECT_EQ(state->vpnNetworks(),
              (std::vector<IPNetwork>{net("10.0.0.0", 8), net("10.8.0.0", 16), net("192.0.2.0", 24), net("fd00::", 8)}));
    // 10.8/16 was already a VPN network of rule 1 itself; 192.0.2/24 entered the VPN list only
    // later, from rule 2, so it stays.
    EXPECT_EQ(state->allowedExternalNetworks(),
              (std::vector<IPNetwork>{net("192.0.2.0", 24), net("198.51.100.0", 24), net("2001:db8::", 32)}));

    state->clientDisconnected(a);
    EXPECT_EQ(state->vpnRules().size(), 2u);
    EXPECT_EQ(state->vpnInterfaces(), (std::vector<std::string>{"utun3", "utun7"}));
    EXPECT_EQ(state->vpnNetworks(), (std::vector<IPNetwork>{net("10.0.0.0", 8), net("192.0.2.0", 24), net("fd00::", 8)}));

    // Rule 3 has no owner, so no client's disconnection takes it away.
    state->clientDisconnected(b);
    auto left = state->vpnRules();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.begin()->first, "3");
    EXPECT_EQ(state->vpnInterfaces(), std::vector<std::string>{"utun7"});
    EXPECT_EQ(state->vpnNetworks(), std::vector<IPNetwork>{net("fd00::", 8)});
    EXPECT_EQ(state->allowedExternalNetworks(), (std::vector<IPNetwork>{net("10.0.0.0", 8), net("2001:db8::", 32)}));
    state->ipcServer()->stop();
}

} // namespace
} // namespace tamberlyn::extension
