/*
 * Takes VPN connections through their states and checks what follows from each change: delegate
 * calls, hooks, log lines, endpoint bookkeeping and the reset between attempts. Some tests set
 * states directly, while others start real attempts with subclasses that replace the processing
 * step, one running through to connected and one only counting its runs. Attempts work on other
 * threads and queues, so the tests wait for a running total of delegate changes, sync on a queue
 * or poll a counter before they read results. A finished attempt has to be reset before the next
 * one can start.
 */
#include "tests/support/app/connections/ConnectionTestFixture.hpp"

#include "CorvantisCore/Core/Platform.hpp"
#include "platform/dispatch/DispatchQueue.hpp"

#include <atomic>
#include <fstream>

using namespace connectiontest;

namespace {

// The system's name as /etc/os-release gives it (quotes removed), read here on its own.
std::string osReleaseName()
{
    // If the file cannot be opened, the loop below reads nothing and the name falls back to
    // "Linux".
    std::ifstream in("/etc/os-release");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("NAME=", 0) == 0) {
            // Skips the five characters of "NAME=". The match is tied to the start of the line, so
            // PRETTY_NAME= is passed over.
            std::string name = line.substr(5);
            // Only the opening quote is looked at, and the last character is dropped along with
            // it. The length check keeps size() - 2 from wrapping around on a one-character value.
            if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'')) name = name.substr(1, name.size() - 2);
            return name;
        }
    return "Linux";
}

// Behaves as the OpenVPN connection does: the attempt moves through connecting to connected on
// its processing thread, and a disconnect returns at once while its own queue does the work and
// later reports the process's end.
class AsyncDisconnectConnection : public HookRecordingConnection {
public:
    using HookRecordingConnection::HookRecordingConnection;

    // Both changes are made straight after one another, so a test that calls connect() sees the
    // attempt end up in connected without further prompting.
    void connectionProcessing() override
    {
        processingRuns++;
        setStateWithReason({State::connecting, std::nullopt});
        setStateWithReason({State::connected, std::nullopt});
    }
    void disconnect(bool manual, std::optional<std::string> reason) override
    {
        // Read on the caller's thread before anything is queued, so a repeated disconnect adds no
        // second block.
        const State state = stateWithReason().state;
        if (state == State::disconnected || state == State::disconnecting) return;
        // The block holds this pointer, which keeps the connection alive until the queued work is
        // done even if the test has let go of it. The cast is needed because shared_from_this()
        // gives a pointer to a base type.
        auto self = std::static_pointer_cast<AsyncDisconnectConnection>(shared_from_this());
        processStartQueue->async([self, manual, reason] {
            // Calls the base version by name. An unqualified call would come back to this override
            // and only queue another block.
            self->VPNGUIConnection::disconnect(manual, reason);
            // The process has ended.
            self->resetConnectionState();
        });
    }

    // Written on the processing thread and read by the test, hence atomic.
    std::atomic<int> processingRuns{0};
    // Public so that a test can sync on it and know that an earlier disconnect block has finished.
    const std::shared_ptr<platform::DispatchQueue> processStartQueue =
        platform::DispatchQueue::create("com.corvantis.Tamberlyn.tests.processStartQueue");
};

// Counts its processing runs and leaves the attempt standing.
class IdleAttemptConnection : public HookRecordingConnection {
public:
    using HookRecordingConnection::HookRecordingConnection;
    // Sets no state and never resets, so the attempt counts as started until the test resets it.
    void connectionProcessing() override { processingRuns++; }
    std::atomic<int> processingRuns{0};
};

} // namespace

// Follows one complete attempt and then begins a second on the same connection. The wait counts
// are totals since the test began: 2 after the first connect, 4 after its disconnect, then 6 and 8
// for the second round.
TEST_F(ConnectionTest, AnAttemptGoesThroughItsStatesAndTheDelegateHearsEachOnceInOrder)
{
    auto connection = makeConnection<AsyncDisconnectConnection>();
    connection->connect();
    // connect() returns before the processing thread is done, so the state may be read only after
    // both changes have arrived.
    ASSERT_TRUE(delegate->waitForChanges(2));
    EXPECT_EQ(connection->stateWithReason().state, State::connected);
    EXPECT_TRUE(connection->trackTrafficRatesTimer());

    connection->disconnect(true, "Manual");
    ASSERT_TRUE(delegate->waitForChanges(4));
    const std::vector<Change> expected{{State::connecting, std::nullopt},
                                       {State::connected, std::nullopt},
                                       {State::disconnecting, "Manual"},
                                       {State::disconnected, std::nullopt}};
    EXPECT_EQ(delegate->changes(), expected);
    EXPECT_TRUE(delegate->allOnQueue()) << "the delegate hears changes on its callback queue";
    // The order is part of the check: the before-connect script comes first, the interface is up
    // before it is registered, and the registration is withdrawn before the disconnected script
    // runs.
    EXPECT_EQ(connection->hooks(),
              (std::vector<std::string>{"runBeforeConnectScript", "interfaceUp", "registerInterface",
                                        "runConnectedScript", "unregisterInterface", "runDisconnectedScript"}));

    const std::vector<std::string> log = messages(*connection);
    const std::vector<std::string> banner{"Tamberlyn Linux 1.0 (1)", "Tamberlyn Generic Protocol Engine Started",
                                          "Running on " + osReleaseName() + " " +
                                              corvantis::Platform::operatingSystemVersion(),
                                          "---------"};
    // Four banner lines and four state lines make 8. Asserting this first keeps the begin() + 4
    // iterators below within the log.
    ASSERT_GE(log.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 4), banner);
    EXPECT_EQ(log[2].find("macOS"), std::string::npos) << log[2];
    EXPECT_EQ(std::vector<std::string>(log.begin() + 4, log.end()),
              (std::vector<std::string>{"State changed to Connecting", "State changed to Connected",
                                        "State changed to Disconnecting (Manual)", "State changed to Disconnected"}));

    // The attempt's reset frees the connection for the next one once it has finished.
    connection->processStartQueue->sync([] {});
    // The fourth change is reported from inside the reset, so without the sync above this could be
    // read while the reset is still under way.
    EXPECT_FALSE(connection->trackTrafficRatesTimer());
    connection->connect();
    ASSERT_TRUE(delegate->waitForChanges(6));
    // A count of 2 shows that the second connect() was accepted and not refused as a start during
    // a standing attempt.
    EXPECT_EQ(connection->processingRuns, 2);
    connection->disconnect(true, "Manual");
    ASSERT_TRUE(delegate->waitForChanges(8));
    // The block may still be running when the eighth change arrives, so wait for it before the
    // test ends.
    connection->processStartQueue->sync([] {});
}

// A repeated state reaches neither the delegate nor the log, but its new reason is kept.
TEST_F(ConnectionTest, TheSameStateAgainOnlyStoresTheReason)
{
    auto connection = makeConnection();
    connection->setStateWithReason({State::authenticating, std::nullopt});
    connection->setStateWithReason({State::authenticating, "Challenge"});
    EXPECT_EQ(delegate->changes(), (std::vector<Change>{{State::authenticating, std::nullopt}}));
    EXPECT_EQ(connection->stateWithReason(), (VPNGUIConnection::StateWithReason{State::authenticating, "Challenge"}));
    // The previous value moves along even when only the reason differs, so it holds the same state
    // without "Challenge".
    EXPECT_EQ(connection->previousState(), (VPNGUIConnection::StateWithReason{State::authenticating, std::nullopt}));
    // The banner is missing because it is written when an attempt enters connecting, which this
    // one never does.
    EXPECT_EQ(messages(*connection), std::vector<std::string>{"State changed to Authenticating"});
}

// Writes from different threads can meet a state that another thread has just set, so the number
// of reported changes varies from run to run. Only bounds and consistency can be checked.
TEST_F(ConnectionTest, StateWritesFromSeveralThreadsReportOnlyRealChanges)
{
    auto connection = makeConnection();
    std::vector<std::thread> writers;
    // The index is captured by value, as the loop variable changes while the threads are running.
    for (int i = 0; i < 4; ++i)
        writers.emplace_back([&, i] {
            // Even rounds write disconnecting and odd rounds authenticating, so each thread
            // alternates. The reason is the thread's own digit, "0" to "3".
            for (int n = 0; n < 50; ++n)
                connection->setStateWithReason({n % 2 ? State::authenticating : State::disconnecting, std::to_string(i)});
        });
    // All writers must be done before the results are read.
    for (auto& writer : writers) writer.join();
    const auto changes = delegate->changes();
    ASSERT_FALSE(changes.empty());
    // 4 threads with 50 writes each give at most 200 changes.
    EXPECT_LE(changes.size(), 200u);
    for (const auto& change : changes)
        EXPECT_TRUE(change.state == State::authenticating || change.state == State::disconnecting);
    const auto now = connection->stateWithReason();
    EXPECT_TRUE(now.state == State::authenticating || now.state == State::disconnecting);
    // A one-character reason shows that some writer's digit is stored next to the state.
    EXPECT_TRUE(now.reason && now.reason->size() == 1) << "state and reason are stored together";
}

// The script runs while connecting is being entered. When it refuses, the attempt turns to
// disconnecting at once, and connecting is neither reported nor logged.
TEST_F(ConnectionTest, BeforeConnectScriptThatRefusesEndsTheAttemptBeforeTheDelegateHearsOfIt)
{
    auto connection = makeConnection();
    connection->beforeConnectScriptAnswer = false;
    connection->setStateWithReason({State::connecting, std::nullopt});
    EXPECT_EQ(delegate->changes(), (std::vector<Change>{{State::disconnecting, "Before-Connect Script"}}));
    EXPECT_TRUE(connection->manuallyDisconnected);
    const auto log = messages(*connection);
    // Four banner lines come first, so the two lines of interest are at index 4 and 5. The
    // assertion guards those accesses.
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[4], "Before Connect script terminated connection attempt");
    EXPECT_EQ(log[5], "State changed to Disconnecting (Before-Connect Script)");
}

// An attempt starts only when the state is disconnected and no earlier attempt is still standing.
TEST_F(ConnectionTest, StartsOnlyFromARestingConnection)
{
    struct Case {
        const char* name;
        // nullopt leaves the new connection in its initial, resting state.
        std::optional<State> stateBefore;
        std::optional<std::string> username, password;
        // How often the processing step may run in total, counting the refused second start.
        int runs;
        std::optional<std::string> prefilledUsername;
    };
    const std::vector<Case> cases{
        {"resting, with a login", std::nullopt, "user", "secret", 1, "user"},
        {"resting, username alone", std::nullopt, "user", std::nullopt, 1, std::nullopt},
        {"not disconnected", State::connecting, "user", "secret", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        auto connection = makeConnection<IdleAttemptConnection>(false);
        if (c.stateBefore) connection->setStateWithReason({*c.stateBefore, std::nullopt});
        connection->connect(c.username, c.password);
        // Read before the reset below, which clears it. A username without a password is not
        // prefilled.
        const auto prefilled = connection->prefilledUsername;
        // A second start while the attempt stands (not reset) is refused as well.
        connection->startProcessingThread(std::nullopt, std::nullopt);
        // Read on connectQueue so that the check cannot overlap with a start still being handled
        // there.
        EXPECT_EQ(connection->connectQueue->syncResult([&] { return connection->hasStarted; }), c.runs == 1) << c.name;
        connection->resetConnectionState(); // waits on connectQueue: the thread has been started by now
        // Polls for up to 1000 times 5 ms, about 5 seconds. With 0 expected runs the loop ends at
        // once.
        for (int i = 0; i < 1000 && connection->processingRuns < c.runs; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(connection->processingRuns, c.runs) << c.name;
        EXPECT_EQ(prefilled, c.prefilledUsername) << c.name;
    }
}

// Both calls use connectQueue themselves. If either waited on it blindly from a block already
// running there, it would wait for itself forever and the test would hang.
TEST_F(ConnectionTest, ConnectFromABlockOnTheConnectQueueDoesNotDeadlock)
{
    auto connection = makeConnection<IdleAttemptConnection>(false);
    connection->connectQueue->sync([&] {
        connection->connect();
        connection->resetConnectionState();
    });
    // The thread runs apart from the queue, so its count is polled for up to about 5 seconds.
    for (int i = 0; i < 1000 && connection->processingRuns < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(connection->processingRuns, 1);
}

// An endpoint counts as failed only if the attempt never reached connected. A manual disconnect
// also drops the endpoint and the cached list, while a failure or a dropped connection keeps both
// for another try.
TEST_F(ConnectionTest, EndpointBookkeepingOnDisconnect)
{
    struct Case {
        const char* name;
        // The states to pass through in order, starting from a new connection.
        std::vector<State> path;
        bool manual;
        std::size_t failed;
        bool endpointKept;
        bool cacheKept;
    };
    const std::vector<Case> cases{
        {"failed before connecting", {State::connecting, State::disconnected}, false, 1, true, true},
        {"dropped after connecting", {State::connecting, State::connected, State::disconnected}, false, 0, true, true},
        {"manual disconnect", {State::connecting, State::connected, State::disconnecting, State::disconnected}, true, 0,
         false, false},
    };
    for (const auto& c : cases) {
        auto connection = makeConnection(false);
        connection->endpoint = std::make_shared<VPNGUIConnection::Endpoint>("203.0.113.5", "udp", 1194);
        // The cache holds the same object as the current endpoint, so clearing one and not the
        // other would show.
        connection->cachedEndpoints = std::vector{connection->endpoint};
        for (State state : c.path) {
            // This step goes through disconnect() because the manual flag can only be handed over
            // there. The other states are set directly.
            if (state == State::disconnecting)
                connection->disconnect(c.manual, "Manual");
            else
                connection->setStateWithReason({state, std::nullopt});
        }
        EXPECT_EQ(connection->failedEndpoints.size(), c.failed) << c.name;
        // The list is read only when an entry is expected, and endpoints are compared by value.
        if (c.failed) EXPECT_EQ(*connection->failedEndpoints.front(), *connection->endpoint) << c.name;
        EXPECT_EQ(connection->endpoint != nullptr, c.endpointKept) << c.name;
        EXPECT_EQ(connection->cachedEndpoints.has_value(), c.cacheKept) << c.name;
        // The session mark is gone after disconnected in all three cases, including those that did
        // connect.
        EXPECT_FALSE(connection->hasConnectedThisSession) << c.name;
    }
}

// Resets a connected connection without a disconnect beforehand. The work of entering disconnected
// has to run while the addresses are still there, and only then are the fields cleared.
TEST_F(ConnectionTest, ResetRunsTheDisconnectedWorkFirstAndKeepsWhatCarriesOver)
{
    auto connection = makeConnection();
    connection->setStateWithReason({State::connecting, std::nullopt});
    connection->setStateWithReason({State::connected, std::nullopt});
    // From here to allIPv4Traffic the fields get values other than their resting ones, so that the
    // reset has something to clear.
    connection->ipv4Address = corvantis::IPNetwork::fromStringWithMask("10.8.0.2/24");
    connection->networkInterface = corvantis::NetworkInterface::make(corvantis::NetworkInterface::OSILayer::layer3);
    connection->interfaceRegistered = true;
    connection->dnsMode = VPNGUIConnection::DNSMode::split;
    connection->dnsServers = std::vector{*corvantis::IPAddress::fromString("10.8.0.1")};
    connection->cipher = VPNGUIConnection::Cipher{"AES-256-GCM", 256};
    connection->prefilledUsername = "user";
    connection->loginDetailsInKeychain = true;
    connection->allIPv4Traffic = true;
    // What carries over from one attempt to the next.
    connection->endpoint = std::make_shared<VPNGUIConnection::Endpoint>("vpn.example.net", "tcp-client", 443);
    connection->interfaceRegisteredName = "utun7";
    connection->reconnectThrottleLevel = 3;
    connection->pendingReconnects = {"token"};
    connection->failedKeychainLogin = true;
    connection->sleepFlag = true;
    connection->reconnectOnChange = true;
    connection->oneTimeConnection = true;
    // Taken after the two state changes, so the difference at the end is due to the reset alone.
    const auto logBefore = messages(*connection).size();

    connection->resetConnectionState();

    // The recording connection noted at unregistration whether the addresses were set. Clearing
    // the fields first would make this false.
    EXPECT_TRUE(connection->addressSetAtUnregistration) << "unregistration saw the addresses";
    EXPECT_EQ(delegate->changes().back(), (Change{State::disconnected, std::nullopt}));
    EXPECT_EQ(connection->hooks().back(), "runDisconnectedScript");
    EXPECT_EQ(connection->connectedTime, 0);
    EXPECT_FALSE(connection->ipv4Address);
    EXPECT_FALSE(connection->networkInterface);
    EXPECT_FALSE(connection->interfaceRegistered);
    // The mode returns to off and the server list becomes empty. Neither is left without a value.
    EXPECT_EQ(connection->dnsMode, VPNGUIConnection::DNSMode::off);
    EXPECT_EQ(connection->dnsServers, std::vector<corvantis::IPAddress>{});
    EXPECT_FALSE(connection->cipher);
    EXPECT_FALSE(connection->prefilledUsername);
    EXPECT_FALSE(connection->loginDetailsInKeychain);
    EXPECT_FALSE(connection->allIPv4Traffic);
    EXPECT_FALSE(connection->hasConnected);
    EXPECT_FALSE(connection->trackTrafficRatesTimer());
    // The history goes back to 60 zero entries and keeps its full length.
    EXPECT_EQ(connection->trafficInRates(), std::vector<std::uint64_t>(60, 0));

    EXPECT_TRUE(connection->endpoint);
    // The name has to outlive the reset so that the interface can still be unregistered
    // afterwards.
    EXPECT_EQ(connection->interfaceRegisteredName, "utun7");
    EXPECT_EQ(connection->reconnectThrottleLevel, 3);
    EXPECT_EQ(connection->pendingReconnects.tokens(), std::vector<std::string>{"token"});
    EXPECT_TRUE(connection->failedKeychainLogin);
    EXPECT_TRUE(connection->sleepFlag);
    EXPECT_TRUE(connection->reconnectOnChange);
    EXPECT_TRUE(connection->oneTimeConnection);
    EXPECT_EQ(messages(*connection).size(), logBefore + 1) << "the log stays, with the state line added";
}

// In both states a disconnect changes nothing: the manual mark stays unset and the reason "Manual"
// is not stored.
TEST_F(ConnectionTest, DisconnectLeavesARestingOrDisconnectingConnectionAlone)
{
    for (State state : {State::disconnected, State::disconnecting}) {
        auto connection = makeConnection(false);
        connection->setStateWithReason({state, std::nullopt});
        connection->disconnect(true, "Manual");
        EXPECT_FALSE(connection->manuallyDisconnected) << VPNGUIConnection::rawValue(state);
        EXPECT_EQ(connection->stateWithReason().reason, std::nullopt) << VPNGUIConnection::rawValue(state);
    }
}

// A missing password arrives as empty text. When the username is missing, the password is dropped
// as well, so "secret" in the third request does not reach the delegate.
TEST_F(ConnectionTest, LoginRequestsGoToTheDelegateWithEmptyTextsForWhatIsMissing)
{
    auto connection = makeConnection();
    connection->requestLogin("Auth", "user", "secret");
    connection->requestLogin("Auth", "user", std::nullopt);
    connection->requestLogin("HTTP Proxy", std::nullopt, "secret");
    using Login = RecordingConnectionDelegate::Login;
    EXPECT_EQ(delegate->logins(), (std::vector<Login>{{"Auth", "user", "secret"}, {"Auth", "user", ""},
                                                      {"HTTP Proxy", "", ""}}));
}

// Needs no connection, only the conversions and value types.
TEST(ConnectionValues, RawValuesDescriptionsAndEndpointEquality)
{
    for (const char* raw : {"Connected", "Connecting", "Disconnected", "Disconnecting", "Authenticating"}) {
        auto state = VPNGUIConnection::stateFromRawValue(raw);
        ASSERT_TRUE(state) << raw;
        EXPECT_EQ(VPNGUIConnection::rawValue(*state), raw);
    }
    // Matching is exact: a different case, a trailing space or empty text gives no state.
    for (const char* raw : {"connected", "Connected ", ""}) EXPECT_FALSE(VPNGUIConnection::stateFromRawValue(raw)) << raw;
    EXPECT_TRUE(VPNGUIConnection::logLevelFromRawValue(0));
    // 0 and 7 are accepted, while 8 and -1 lie just outside and give nothing.
    EXPECT_EQ(VPNGUIConnection::logLevelFromRawValue(7), VPNGUIConnection::LogLevel::clear);
    EXPECT_FALSE(VPNGUIConnection::logLevelFromRawValue(8));
    EXPECT_FALSE(VPNGUIConnection::logLevelFromRawValue(-1));
    EXPECT_EQ(VPNGUIConnection::dnsModeFromRawValue("Split"), VPNGUIConnection::DNSMode::split);
    EXPECT_FALSE(VPNGUIConnection::dnsModeFromRawValue("split"));

    EXPECT_EQ((VPNGUIConnection::StateWithReason{State::disconnecting, "Manual"}.description()), "Disconnecting (Manual)");
    EXPECT_EQ((VPNGUIConnection::StateWithReason{State::connected, std::nullopt}.description()), "Connected");

    VPNGUIConnection::Endpoint a("203.0.113.5", "udp", 1194), b("203.0.113.5", "udp", 1194);
    // The cached domain and the try count play no part in equality, so a and b stay equal. A
    // different protocol or port makes endpoints unequal.
    b.cachedDomain = "vpn.example.net";
    b.tryCount = 4;
    EXPECT_EQ(a, b);
    EXPECT_NE(a, VPNGUIConnection::Endpoint("203.0.113.5", "tcp-client", 1194));
    EXPECT_NE(a, VPNGUIConnection::Endpoint("203.0.113.5", "udp", 1195));
    // The port comes before the protocol here, unlike in the constructor's argument order.
    EXPECT_EQ(a.description(), "203.0.113.5:1194:udp");
}
