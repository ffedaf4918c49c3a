/*
 * Checks how a connection on a TAP interface gets its addresses by DHCP and when it registers the
 * interface with the system. Replies are put into the dynamic store with publish, and the
 * connection turns them into DNS servers, WINS servers and domains next to those OpenVPN pushed.
 * Waiting for an address happens in background tasks, so tests start them on the connection's lock
 * queue and then poll or drain before looking. The last tests cover how such a wait ends and how
 * long a silent helper can hold the attempt up.
 */
#include "OpenVPNConnectionFixture.hpp"

#include "platform/dispatch/Task.hpp"
#include "platform/sysconfig/DynamicStore.hpp"

#include <cstdlib>
#include <filesystem>

using namespace openvpntest;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Gives each test a run directory of its own, so entries published by one test are not left for
// the next.
class TapAddressTest : public OpenVPNConnectionTest {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tapaddress-XXXXXX").string();
        // mkdtemp replaces the X characters in the string itself, so root has to be taken from
        // pattern after the call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        // The variable holds for the whole process, which is why TearDown removes it again.
        setenv("TAMBERLYN_RUN_DIR", (root / "run").c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("TAMBERLYN_RUN_DIR");
        // With an error code, a directory that cannot be removed does not throw out of TearDown.
        std::error_code error;
        std::filesystem::remove_all(root, error);
    }
    // A TAP connection whose interface is named `name` (it need not exist).
    std::shared_ptr<TestConnection> tapConnection(const std::string& lines, const std::string& name = "tap5")
    {
        auto connection = makeConnection("client\ndev tap\nremote 192.0.2.1 1194 udp\n" + lines);
        connection->recordManagement = false;
        // Lets startTapAddressAssignment do its real work, which these tests look at, instead of
        // being recorded.
        connection->recordTapStart = false;
        // The interface is described by hand, as a layer 2 one with a given name, so no such
        // device has to exist on the machine.
        connection->networkInterface = corvantis::NetworkInterface::make(corvantis::NetworkInterface::OSILayer::layer2);
        connection->networkInterface->bsdAdapter = name;
        connection->clearEvents();
        return connection;
    }
    // The key names tap5, the default of tapConnection, so a connection on another interface does
    // not see these entries. A failed assertion in here leaves this function but not the test that
    // called it.
    void publish(const std::string& entity, PropertyList::Dictionary reply)
    {
        auto store = platform::DynamicStore::create("Tamberlyn");
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->setMultiple({{"State:/Network/Service/com.corvantis.Tamberlyn.tap5/" + entity, PropertyList(std::move(reply))}},
                                       {}, {}));
    }
    std::filesystem::path root;
};

TEST_F(TapAddressTest, TheDHCPReplyAddsServersWINSAndDomainOnce)
{
    // debugdhcp makes the connection write the reply to the debug log, which the end of this test
    // reads.
    auto connection = tapConnection("#tamberlyn debugdhcp true\n");
    connection->pushedCommands->addCommand("dhcp-option", {"DNS", "10.1.0.2"});
    // Nine bytes: two servers, the ninth byte ignored; 10.1.0.2 is pushed already.
    publish("DHCP", {{"Option_6", PropertyList(Bytes{10, 1, 0, 1, 10, 1, 0, 2, 7})},
                     {"Option_44", PropertyList(Bytes{10, 1, 0, 9})},
                     {"Option_15", PropertyList(Bytes{'c', 'o', 'r', 'p', '.', 'l', 'a', 'n', 0})},
                     {"Option_3", PropertyList(std::string("not bytes"))}});
    // Imported twice on purpose: the second time must add nothing, so the lists below hold each
    // value once.
    connection->importDHCPReply();
    connection->importDHCPReply();
    const auto& pushed = *connection->pushedCommands;
    // The pushed server keeps its place at the front, and the reply adds the one that was missing
    // behind it.
    EXPECT_EQ(pushed.dnsServers(),
              (std::vector<corvantis::IPAddress>{*corvantis::IPAddress::fromString("10.1.0.2"),
                                                 *corvantis::IPAddress::fromString("10.1.0.1")}));
    EXPECT_EQ(pushed.winsServers(), std::vector<corvantis::IPAddress>{*corvantis::IPAddress::fromString("10.1.0.9")});
    // The zero byte that ended the option is not part of the domain.
    EXPECT_EQ(pushed.dnsDomains(), std::vector<std::string>{"corp.lan"});
    drain(connection);
    const auto debug = logLines(*connection, LogLevel::debug);
    // One heading, a line for each of the four options and the closing line make six, so the
    // closing line has index 5. The option that holds a string instead of bytes gives no server
    // but still has its line.
    ASSERT_GE(debug.size(), 6u);
    EXPECT_EQ(debug.front(), "DHCP Reply:");
    // The log shows the option as it arrived, including the ninth byte, 07, that the import leaves
    // out.
    EXPECT_NE(std::find(debug.begin(), debug.end(), "Option_6: 0A0100010A01000207"), debug.end());
    EXPECT_EQ(debug[5], "End of DHCP Reply");
}

TEST_F(TapAddressTest, TheDHCPv6ReplyAddsServersAndSearchDomains)
{
    auto connection = tapConnection("");
    Bytes server(16, 0);
    // These are the bytes of 2001:db8::35, with zeros between the fourth and the last.
    server[0] = 0x20, server[1] = 0x01, server[2] = 0x0d, server[3] = 0xb8, server[15] = 0x35;
    // 24 bytes: one whole address of 16 and the first 8 of another. The incomplete rest is
    // dropped, so one server comes out.
    Bytes twoAndAHalf = server;
    twoAndAHalf.insert(twoAndAHalf.end(), server.begin(), server.begin() + 8);
    // Option_24 holds names in DNS form, with a length before each label and a zero at the end: 4
    // "corp", 3 "lan", 0 becomes "corp.lan". The second element is no byte data and is skipped.
    publish("DHCPv6", {{"Option_23", PropertyList(PropertyList::Array{PropertyList(twoAndAHalf)})},
                       {"Option_24", PropertyList(PropertyList::Array{PropertyList(Bytes{4, 'c', 'o', 'r', 'p', 3, 'l', 'a', 'n', 0}),
                                                                      PropertyList(std::string("no bytes"))})}});
    connection->importDHCPv6Reply();
    EXPECT_EQ(connection->ipv6DHCPAssigned, true);
    EXPECT_EQ(connection->pushedCommands->dnsServers(),
              std::vector<corvantis::IPAddress>{*corvantis::IPAddress::fromString("2001:db8::35")});
    EXPECT_EQ(connection->pushedCommands->dnsDomains(), std::vector<std::string>{"corp.lan"});

    // Without a reply nothing changes.
    auto other = tapConnection("", "tap6");
    // Nothing was published for tap6, so the flag stays false although tap5 has a reply in the
    // same store.
    other->importDHCPv6Reply();
    EXPECT_EQ(other->ipv6DHCPAssigned, false);
}

TEST_F(TapAddressTest, TheAddressWaitReleasesTheRouteDelayOnceAnAddressIsThere)
{
    // The interface's DHCP answered already: the wait's first check finds the address and
    // the reply.
    auto connection = tapConnection("route-delay auto\n#tamberlyn dhcp true\n");
    connection->ipv4Address = corvantis::IPNetwork::fromString("10.1.0.50", 24);
    publish("DHCP", {{"Option_6", PropertyList(Bytes{10, 1, 0, 1})}});
    connection->setChannel(helper);
    // The helper has to agree to the request before the wait for an address begins.
    helper->answer("enableDHCPAndAutoIPv6", FakeHelper::reply(FakeHelper::ok()));
    connection->onLockQueue([&] { connection->startTapAddressAssignment(); });
    // The release comes from the waiting task, so the test polls for it; on a timeout the log and
    // the lines sent are printed.
    ASSERT_TRUE(waitUntil([&] {
        const auto lines = managementLines(*helper);
        return std::find(lines.begin(), lines.end(), "route-delay-release\n") != lines.end();
    })) << ::testing::PrintToString(logLines(*connection, LogLevel::info)) << ::testing::PrintToString(managementLines(*helper));
    drain(connection);
    const auto log = logLines(*connection, LogLevel::info);
    // The first two lines and the last have fixed places; others may be logged in between.
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0], "DHCP enabled on tap interface tap5");
    EXPECT_EQ(log[1], "Waiting for TAP IPv4 address assignment...");
    EXPECT_EQ(log.back(), "TAP IPv4 address assigned 10.1.0.50");
    EXPECT_EQ(connection->pushedCommands->dnsServers(), std::vector<corvantis::IPAddress>{*corvantis::IPAddress::fromString("10.1.0.1")});
    // One request is sent, and its content shows that IPv6 stays off because the configuration
    // asks for dhcp alone.
    ASSERT_EQ(sentOf("enableDHCPAndAutoIPv6").size(), 1u);
    EXPECT_EQ(PropertyList(sentOf("enableDHCPAndAutoIPv6")[0].content).debugDescription(),
              R"({"enableAutoIPv6": false, "enableDHCP": true, "interface": "tap5"})");
    EXPECT_TRUE(connection->dhcpEnabled.value_or(false));
    // The task is cleared from the connection some time after the release. The pointer is read on
    // the lock queue so that the test does not read it while the connection changes it.
    EXPECT_TRUE(waitUntil([&] {
        bool cleared = false;
        connection->onLockQueue([&] { cleared = !connection->tapDHCPAddressThread; });
        return cleared;
    }));
}

TEST_F(TapAddressTest, OnlyATapConfigurationWithExactlyTrueStartsAnything)
{
    // "True" and "yes" are not taken for "true", so neither DHCP nor IPv6 is asked for, just as
    // with no settings at all.
    for (const std::string lines : {"#tamberlyn dhcp True\n#tamberlyn ipv6 yes\n", ""}) {
        auto connection = tapConnection(lines);
        connection->startTapAddressAssignment();
        EXPECT_FALSE(connection->tapDHCPAddressThread) << lines;
        EXPECT_FALSE(connection->dhcpEnabled.value_or(false)) << lines;
    }
    // Here dhcp is exactly "true", but there is no "dev tap" in the configuration, and that alone
    // keeps the wait from starting.
    auto tun = makeConnection("client\nremote 192.0.2.1 1194 udp\n#tamberlyn dhcp true\n");
    tun->recordTapStart = false;
    tun->startTapAddressAssignment();
    EXPECT_FALSE(tun->tapDHCPAddressThread);
}

// Goes through three outcomes of registerConnectedInterface: registering at once, a wait that a
// disconnect ends, and a wait that an address ends.
TEST_F(TapAddressTest, ConnectedInterfacesRegisterAtOnceUnlessATapWaitsForDHCP)
{
    // A tun interface registers at once.
    auto tun = tapConnection("", "utun4");
    tun->dhcpEnabled = true;
    tun->dnsMode = VPNGUIConnection::DNSMode::split;
    tun->registerConnectedInterface();
    EXPECT_TRUE(tun->interfaceRegistered);
    EXPECT_FALSE(tun->dhcpWatchThread);

    // A TAP interface without an address waits for its DHCP; a disconnect meanwhile ends the
    // wait, and nothing registers after the attempt ended.
    auto tap = tapConnection("");
    tap->dhcpEnabled = true;
    tap->dnsMode = VPNGUIConnection::DNSMode::split;
    tap->onLockQueue([&] { tap->registerConnectedInterface(); });
    EXPECT_FALSE(tap->interfaceRegistered);
    tap->setChannel(helper);
    tap->setStateWithReason({State::connected, std::nullopt});
    // Put back by hand after the change of state, so that a true value at the end could only have
    // been set later.
    tap->interfaceRegistered = false;
    tap->disconnect(true, "Manual");
    EXPECT_TRUE(waitUntil([&] {
        bool ended = false;
        tap->onLockQueue([&] { ended = !tap->dhcpWatchThread; });
        return ended;
    }));
    EXPECT_FALSE(tap->interfaceRegistered);

    // The service's IPv4 state ends the wait with the registration.
    auto waiting = tapConnection("");
    waiting->dhcpEnabled = true;
    waiting->dnsMode = VPNGUIConnection::DNSMode::split;
    waiting->onLockQueue([&] { waiting->registerConnectedInterface(); });
    // Published after the wait has begun, so the waiting task has to notice the entry while it
    // runs.
    publish("IPv4", {{"Addresses", PropertyList(PropertyList::Array{PropertyList("10.1.0.50")})}});
    // Both conditions are read in one step on the lock queue: the interface is registered and the
    // task is gone.
    EXPECT_TRUE(waitUntil([&] {
        bool registered = false;
        waiting->onLockQueue([&] { registered = waiting->interfaceRegistered && !waiting->dhcpWatchThread; });
        return registered;
    }));
}

// Every end of the connected state stops the DHCP wait then, not a minute later, and it
// registers nothing: OpenVPN's exit, the helper's loss, a disconnect and OpenVPN's restart.
TEST_F(TapAddressTest, EveryEndOfTheAttemptStopsTheDHCPWait)
{
    struct Case {
        std::string what;
        std::function<void(TestConnection&)> end;
        // A disconnect leaves the state at disconnecting here, as no exit of OpenVPN follows,
        // while an exit or the loss of the helper goes straight to disconnected.
        State after;
    };
    const std::vector<Case> cases{
        {"OpenVPN exited", [](TestConnection& c) { c.processCommand("taskTerminated", {}, nullptr); }, State::disconnected},
        {"the helper was lost", [this](TestConnection& c) { c.clientDisconnected(helper); }, State::disconnected},
        {"a disconnect", [](TestConnection& c) { c.disconnect(true, "Manual"); }, State::disconnecting},
        {"OpenVPN restarts",
         [](TestConnection& c) {
             // The state change is put on the lock queue, so it has not run yet when this returns;
             // the drain in the loop waits for it.
             c.lockQueue->async([&c] { c.processStateChange("RECONNECTING", "ping-restart", std::nullopt); });
         },
         State::connecting},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // One of the cases loses its helper, so each starts with a new one.
        helper = FakeHelper::make();
        auto tap = tapConnection("");
        tap->dhcpEnabled = true;
        tap->dnsMode = VPNGUIConnection::DNSMode::split;
        tap->setChannel(helper);
        // Connected without an address yet: the wait starts instead of the registration.
        std::shared_ptr<platform::Task> watch;
        // The task is fetched in the same step as the state change, before other work on the queue
        // could clear it. The copy keeps it alive after the connection lets go of it, so it can
        // still be asked how it ended.
        tap->onLockQueue([&] {
            tap->setStateWithReason({State::connected, std::nullopt});
            watch = tap->dhcpWatchThread;
        });
        // Without a running wait the checks below would prove nothing, so the test stops here if
        // none was started.
        ASSERT_TRUE(watch);
        ASSERT_FALSE(tap->interfaceRegistered);
        k.end(*tap);
        drain(tap);
        EXPECT_EQ(tap->stateWithReason().state, k.after);
        EXPECT_TRUE(watch->isCancelled());
        // Being cancelled is not enough: the task has to finish as well, and within seconds.
        EXPECT_TRUE(watch->wait(std::chrono::seconds(5)));
        EXPECT_FALSE(tap->interfaceRegistered);
    }
}

// A helper that does not answer the request to turn DHCP on or off holds the attempt only for
// the limit (30 seconds, shortened here).
TEST_F(TapAddressTest, TurningDHCPOnOrOffWaitsForTheHelperOnlyUntilTheLimit)
{
    // The default is checked once here, because the cases replace it with 2 seconds.
    EXPECT_EQ(tapConnection("")->dhcpHelperTimeout, 30);
    struct Case {
        std::string command;
        std::function<void(TestConnection&)> request;
        std::string logged;
    };
    const std::vector<Case> cases{
        {"enableDHCPAndAutoIPv6", [](TestConnection& c) { c.startTapAddressAssignment(); },
         "The helper did not answer the request to turn DHCP on in 2 seconds."},
        {"disableDHCPAndAutoIPv6",
         [](TestConnection& c) { c.sendRealDisableDHCP({{"interface", PropertyList("tap5")}}); },
         "The helper did not answer the request to turn DHCP off in 2 seconds."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        helper = FakeHelper::make();
        // The reply comes after 20 seconds, far beyond the limit of 2. The bound of 10 below lies
        // between them, so a request that waited for the reply would fail it.
        helper->answer(c.command, FakeHelper::reply(FakeHelper::ok(), std::chrono::seconds(20)));
        auto tap = tapConnection("#tamberlyn dhcp true\n");
        tap->dhcpHelperTimeout = 2;
        tap->setChannel(helper);
        const auto started = std::chrono::steady_clock::now();
        // The request runs on the lock queue and the call returns when it is done, so the time
        // measured is how long the queue was held.
        tap->onLockQueue([&] { c.request(*tap); });
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        ASSERT_EQ(sentOf(c.command).size(), 1u);
        // The limit is handed to the helper call itself, as the timeout of the message.
        EXPECT_EQ(sentOf(c.command)[0].timeout, 2);
        drain(tap);
        const auto log = logLines(*tap, LogLevel::info);
        EXPECT_NE(std::find(log.begin(), log.end(), c.logged), log.end()) << ::testing::PrintToString(log);
        // Turning DHCP on can leave a task waiting for an address that never comes here, so it is
        // cancelled before the case ends. Turning it off starts none, hence the check.
        tap->onLockQueue([&] {
            if (tap->tapDHCPAddressThread) tap->tapDHCPAddressThread->cancel();
        });
    }
}

} // namespace
