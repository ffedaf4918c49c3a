#include "OpenVPNConnectionFixture.hpp"

#include "platform/dispatch/DispatchWorkItem.hpp"

#include <thread>

using namespace openvpntest;

namespace {

const std::string base = "client\nremote 192.0.2.1 1194 udp\n";

class HelperMessageTest : public OpenVPNConnectionTest {
protected:
    // A connection in an attempt: connecting, with the helper's channel.
    std::shared_ptr<TestConnection> attempt()
    {
        auto connection = makeConnection(base);
        connection->setChannel(helper);
        connection->setStateWithReason({State::connecting, std::nullopt});
        connection->clearEvents();
        return connection;
    }
    static corvantis::IPCDictionary output(PropertyList value) { return {{"output", std::move(value)}}; }
};

// A push as the channel delivers it: through the delegate, answered at once.
void push(const std::shared_ptr<corvantis::TamberlynIPCDelegate>& delegate, const std::string& command,
          const corvantis::IPCDictionary& content)
{
    ASSERT_TRUE(delegate->validateCommand(command, content));
    EXPECT_EQ(delegate->processCommand(command, content, nullptr), std::nullopt);
}

} // namespace

TEST_F(HelperMessageTest, PushesAreHandledInOrderOnTheLockQueue)
{
    auto connection = attempt();
    const std::size_t before = connection->log().size();
    push(connection, "taskOutput", output(PropertyList("1714555812 1 first")));
    push(connection, "taskOutput", output(PropertyList(std::int64_t{7})));
    push(connection, "taskOutput", {});
    push(connection, "someFuturePush", output(PropertyList("1714555812 1 ignored")));
    push(connection, "dnsOutput", output(PropertyList("Listening on [127.0.0.1]:5353")));
    push(connection, "obfsOutput", output(PropertyList("obfs4 ready")));
    push(connection, "dnsOutput", output(PropertyList(PropertyList::Array{})));
    push(connection, "taskOutput", output(PropertyList("m:>HOLD:Waiting for hold release:0\n")));
    drain(connection);
    const auto all = logOf(*connection);
    EXPECT_EQ(decltype(all)(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
              (decltype(all){{LogLevel::info, "first"},
                             {LogLevel::info, "Listening on [127.0.0.1]:5353"},
                             {LogLevel::info, "Obfuscation: obfs4 ready"}}));
    EXPECT_EQ(connection->events("management:"), std::vector<std::string>{"management:>HOLD:Waiting for hold release:0"});
    EXPECT_EQ(connection->stateWithReason().state, State::connecting);
}

TEST_F(HelperMessageTest, TheProcessEndFinishesTheAttempt)
{
    auto connection = attempt();
    auto pkcs11 = std::make_shared<CountingWindow>();
    auto prompt = std::make_shared<CountingWindow>();
    auto web = std::make_shared<CountingWindow>();
    auto password = std::make_shared<CountingWindow>();
    auto u2f = std::make_shared<CountingWindow>();
    auto token = std::make_shared<CountingWindow>();
    connection->pkcs11Window = pkcs11;
    connection->stringRequestWindow = prompt;
    connection->webAuthenticationSession = web;
    connection->passwordWindow = password;
    connection->u2fWindow = u2f;
    connection->tokenWindow = token;
    connection->negotiateCipherError = "OPTIONS ERROR: failed to negotiate cipher with server.";
    connection->cachedUsername = "alice";

    push(connection, "taskTerminated", {});
    drain(connection);
    EXPECT_EQ(connection->events(),
              (std::vector<std::string>{"logoutWatchguardSAMLSession", "runAccessServerScript:disconnect",
                                        "state:Disconnected:Process Terminated:automatic", "state:Disconnected::automatic",
                                        "handleCipherNegotiationError:OPTIONS ERROR: failed to negotiate cipher with server."}));
    EXPECT_EQ(delegate->changes().back(), (Change{State::disconnected, "Process Terminated"}));
    for (const auto& window : {pkcs11, prompt, web, password, u2f, token}) EXPECT_EQ(window->closed, 1);
    EXPECT_FALSE(connection->pkcs11Window || connection->stringRequestWindow || connection->webAuthenticationSession ||
                 connection->passwordWindow || connection->u2fWindow || connection->tokenWindow);
    EXPECT_TRUE(helper->isDisconnected());
    EXPECT_FALSE(connection->channel());
    EXPECT_FALSE(connection->negotiateCipherError);
    EXPECT_EQ(connection->forceDisconnect, false);
    EXPECT_EQ(connection->cachedUsername, "alice");

    // Once disconnected, a late end changes nothing.
    connection->clearEvents();
    push(connection, "taskTerminated", {});
    drain(connection);
    EXPECT_TRUE(connection->events().empty());
}

// OpenVPN gives up before it reaches the server (a CA or key it cannot load, an option it does
// not know): the end of the attempt reports OpenVPN's reason, which the log alone would hide.
// Once the server answered, or when the user ended the attempt, it does not.
TEST_F(HelperMessageTest, AnAttemptOpenVPNEndsBeforeTheServerReportsOpenVPNsReason)
{
    struct Case {
        const char* name;
        std::vector<std::string> output;
        std::optional<State> stateBefore; // set before the end
        std::optional<std::string> reported;
    };
    const Case cases[] = {
        {"a CA it cannot load",
         {"1714555812.104022 1 MANAGEMENT: Client disconnected", "1714555812.104022 10 Cannot load CA certificate file ca.crt (no entries were read)",
          "1714555812.104022 40 Exiting due to fatal error"},
         std::nullopt,
         "Cannot load CA certificate file ca.crt (no entries were read)"},
        {"an unreadable key",
         {"Options error: --key fails with 'key.key': Permission denied (errno=13)", "Options error: Please correct these errors.",
          "Use --help for more information."},
         std::nullopt,
         "Options error: --key fails with 'key.key': Permission denied (errno=13)"},
        {"an unknown option",
         {"1714555812.104022 40 Options error: Unrecognized option or missing or extra parameter(s) in config.conf:12: frobnicate (2.6.14)"},
         std::nullopt,
         "Options error: Unrecognized option or missing or extra parameter(s) in config.conf:12: frobnicate (2.6.14)"},
        {"the adapter's own error", {"ERROR: openvpn's management interface did not come up"}, std::nullopt,
         "ERROR: openvpn's management interface did not come up"},
        {"after the server answered",
         {"1714555812.104022 10 TLS Error: cannot locate HMAC in incoming packet", "1714555812.104022 40 Exiting due to fatal error"},
         State::authenticating,
         std::nullopt},
        {"ended by the user", {"1714555812.104022 40 Exiting due to fatal error"}, State::disconnecting, std::nullopt},
        {"no reason given", {"1714555812.104022 1 SIGTERM received, sending exit notification to peer"}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto connection = attempt();
        if (c.stateBefore) connection->setStateWithReason({*c.stateBefore, std::nullopt});
        for (const auto& line : c.output) push(connection, "taskOutput", output(PropertyList(line)));
        push(connection, "taskTerminated", {});
        drain(connection);
        const auto reports = connection->events("reportStartFailure:");
        if (c.reported)
            EXPECT_EQ(reports, std::vector<std::string>{"reportStartFailure:" + *c.reported});
        else
            EXPECT_TRUE(reports.empty()) << ::testing::PrintToString(reports);
        EXPECT_EQ(connection->stateWithReason().state, State::disconnected);

        // The next attempt starts without the last one's reason.
        connection->setChannel(helper);
        connection->setStateWithReason({State::connecting, std::nullopt});
        connection->clearEvents();
        push(connection, "taskTerminated", {});
        drain(connection);
        EXPECT_TRUE(connection->events("reportStartFailure:").empty());
    }
}

TEST_F(HelperMessageTest, TheChannelsLossEndsOnlyTheAttemptItBelongsTo)
{
    auto connection = attempt();
    auto stale = FakeHelper::make();
    connection->clientDisconnected(stale);
    drain(connection);
    EXPECT_EQ(connection->channel(), helper);
    EXPECT_EQ(connection->stateWithReason().state, State::connecting);

    connection->clientDisconnected(helper);
    // Dropped at once, on the channel's thread.
    EXPECT_FALSE(connection->channel());
    drain(connection);
    EXPECT_EQ(delegate->changes().back(), (Change{State::disconnected, "IPC Disconnected"}));
    EXPECT_EQ(connection->events("runAccessServerScript:"), std::vector<std::string>{"runAccessServerScript:disconnect"});

    // A channel lost while nothing runs ends nothing.
    auto idle = makeConnection(base);
    idle->setChannel(helper);
    idle->clearEvents();
    idle->clientDisconnected(helper);
    drain(idle);
    EXPECT_TRUE(idle->events().empty());
}

TEST_F(HelperMessageTest, ADisconnectSignalsOpenVPNThenEndsTheTaskOnce)
{
    auto connection = attempt();
    auto release = platform::DispatchWorkItem::create([] {});
    connection->pendingHoldRelease = release;
    connection->authenticationToken = "token";
    connection->cachedUsername = "alice";
    connection->cachedReference = "Auth";

    connection->disconnect(true, "Manual");
    drain(connection);
    EXPECT_EQ(connection->stateWithReason(), (VPNGUIConnection::StateWithReason{State::disconnecting, "Manual"}));
    EXPECT_TRUE(connection->manuallyDisconnected);
    EXPECT_EQ(connection->forceDisconnect, true);
    EXPECT_TRUE(release->isCancelled());
    EXPECT_TRUE(connection->pendingHoldRelease.expired());
    EXPECT_FALSE(connection->authenticationToken || connection->cachedUsername || connection->cachedReference);
    EXPECT_EQ(helper->commands(), (std::vector<std::string>{"sendManagementStringToTask", "terminateTask"}));
    EXPECT_EQ(managementLines(*helper), std::vector<std::string>{"signal SIGTERM\n"});
    for (const auto& sent : helper->sent()) EXPECT_FALSE(sent.wait);
    EXPECT_TRUE(sentOf("terminateTask").front().content.empty());

    // A second disconnect while disconnecting sends nothing.
    connection->disconnect(true, "Again");
    drain(connection);
    EXPECT_EQ(helper->sent().size(), 2u);
    EXPECT_EQ(connection->stateWithReason().reason, "Manual");

    // The helper's report then ends it.
    push(connection, "taskTerminated", {});
    drain(connection);
    EXPECT_EQ(delegate->changes().back(), (Change{State::disconnected, "Process Terminated"}));
    EXPECT_EQ(connection->stateWithReason().state, State::disconnected);
}

TEST_F(HelperMessageTest, CachedCredentialsSurviveSleepAndAutomaticDisconnects)
{
    struct Case {
        std::string name;
        bool manual, sleeping, channel;
        bool kept;
    };
    const std::vector<Case> cases{
        {"manual while awake", true, false, true, false},
        {"manual while going to sleep", true, true, true, true},
        {"automatic", false, false, true, true},
        {"manual without a channel", true, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        helper = FakeHelper::make();
        auto connection = attempt();
        if (!c.channel) connection->setChannel(nullptr);
        connection->sleepFlag = c.sleeping;
        connection->authenticationToken = "token";
        connection->cachedUsername = "alice";
        connection->cachedReference = "Auth";
        connection->disconnect(c.manual, std::nullopt);
        drain(connection);
        EXPECT_EQ(connection->stateWithReason().state, State::disconnecting);
        EXPECT_EQ(connection->forceDisconnect, true);
        EXPECT_EQ(connection->cachedUsername.has_value(), c.kept);
        EXPECT_EQ(connection->cachedReference.has_value(), c.kept);
        EXPECT_EQ(connection->authenticationToken.has_value(), c.kept);
        EXPECT_EQ(helper->sent().size(), c.channel ? 2u : 0u);
    }
    // Nothing to disconnect: nothing happens.
    auto idle = makeConnection(base);
    idle->setChannel(helper);
    const std::size_t sent = helper->sent().size();
    idle->disconnect(true, "Manual");
    drain(idle);
    EXPECT_EQ(idle->stateWithReason().state, State::disconnected);
    EXPECT_EQ(helper->sent().size(), sent);
}

TEST_F(HelperMessageTest, AReconnectInsideTheAttemptClosesPromptsButKeepsAChallengeOpen)
{
    struct Case {
        std::string name;
        bool challenge, aws;
        bool promptOpen, webOpen;
    };
    const std::vector<Case> cases{
        {"no challenge", false, false, false, false},
        {"a challenge being answered", true, false, true, false},
        {"an AWS SAML challenge", true, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto connection = attempt();
        auto prompt = std::make_shared<CountingWindow>();
        auto u2f = std::make_shared<CountingWindow>();
        auto web = std::make_shared<CountingWindow>();
        auto password = std::make_shared<CountingWindow>();
        connection->stringRequestWindow = prompt;
        connection->u2fWindow = u2f;
        connection->webAuthenticationSession = web;
        connection->passwordWindow = password;
        connection->processingChallenge = c.challenge;
        if (c.aws) connection->awsSAMLChallengeInstance = "instance";
        connection->endConnection(false, "OpenVPN Reconnect", false);
        EXPECT_EQ(password->closed, 1);
        EXPECT_EQ(prompt->closed, c.promptOpen ? 0 : 1);
        EXPECT_EQ(u2f->closed, c.promptOpen ? 0 : 1);
        EXPECT_EQ(web->closed, c.webOpen ? 0 : 1);
        EXPECT_EQ(connection->stringRequestWindow != nullptr, c.promptOpen);
        EXPECT_EQ(connection->webAuthenticationSession != nullptr, c.webOpen);
        EXPECT_EQ(connection->stateWithReason().state, State::connecting);
    }

    // An endpoint that never connected counts as failed unless it is kept.
    for (bool keep : {false, true}) {
        auto connection = attempt();
        connection->endpoint = std::make_shared<VPNGUIConnection::Endpoint>("192.0.2.1", "udp", 1194);
        connection->endConnection(false, "OpenVPN Reconnect", keep);
        EXPECT_EQ(connection->failedEndpoints.size(), keep ? 0u : 1u);
        EXPECT_FALSE(connection->hasConnectedThisSession);
    }
    auto connected = attempt();
    connected->endpoint = std::make_shared<VPNGUIConnection::Endpoint>("192.0.2.1", "udp", 1194);
    connected->hasConnectedThisSession = true;
    connected->endConnection(false, "OpenVPN Reconnect", false);
    EXPECT_TRUE(connected->failedEndpoints.empty());
    EXPECT_FALSE(connected->hasConnectedThisSession);
}

// Pushes from the channel's thread, the start's reply lines and disconnects from other threads
// all at once; the queues keep them apart (a thread checker finds no race here).
TEST_F(HelperMessageTest, PushesStartLinesAndDisconnectsRacing)
{
    PropertyList::Array lines;
    for (int i = 0; i < 50; ++i) lines.push_back(PropertyList("1714555812 1 reply line " + std::to_string(i)));
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        auto channel = FakeHelper::make();
        channel->answer("ping", FakeHelper::reply(FakeHelper::ok()));
        channel->answer("startOpenVPN", FakeHelper::reply({{"status", PropertyList("OK")}, {"output", PropertyList(lines)}},
                                                          std::chrono::milliseconds(20)));
        helper = channel;
        auto connection = makeConnection(base);
        connection->everyHostReachable = true;
        std::atomic<int> finished{0};
        // The helper pushes only once the channel is open.
        auto channelOpen = [&] {
            for (int i = 0; i < 5000 && !connection->channel(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            connection->beginConnection();
            ++finished;
        });
        threads.emplace_back([&] {
            channelOpen();
            for (int i = 0; i < 100; ++i) {
                connection->processCommand("taskOutput", output(PropertyList("1714555812 1 push " + std::to_string(i))), channel);
                if (i == 50)
                    connection->processCommand("taskOutput", output(PropertyList("Connected to management interface.")), channel);
            }
            connection->processCommand("taskTerminated", {}, channel);
            ++finished;
        });
        threads.emplace_back([&] {
            channelOpen();
            for (int i = 0; i < 5; ++i) connection->disconnect(i % 2 == 0, "Race");
            ++finished;
        });
        threads.emplace_back([&] {
            channelOpen();
            connection->clientDisconnected(channel);
            ++finished;
        });
        // The queues reach the main thread for the windows: keep it turning.
        ASSERT_TRUE(waitUntil([&] { return finished.load() == 4; }));
        for (auto& thread : threads) thread.join();
        drain(connection);
        const auto state = connection->stateWithReason().state;
        EXPECT_TRUE(state == State::disconnected || state == State::disconnecting || state == State::connecting);
        connection->disconnect(true, "Cleanup");
        drain(connection);
        connection->processCommand("taskTerminated", {}, channel);
        drain(connection);
        EXPECT_EQ(connection->stateWithReason().state, State::disconnected);
        EXPECT_FALSE(connection->channel());
    }
}
