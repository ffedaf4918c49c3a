/*
 * Feeds single lines of OpenVPN's management interface to a connection and checks how it reacts.
 * attempt() builds a connection in the connecting state on the fixture's helper channel; a test
 * then calls processManagementMessage() and compares the lines written back, the calls recorded as
 * events, and the log texts added since attempt(). Connections made in a loop share the helper, so
 * mark() sets where the next reading of sent lines starts. The last test uses a real connection
 * manager instead of recorded events and looks at what reaches its prompts.
 */
#include "OpenVPNConnectionFixture.hpp"

#include "CorvantisCore/Core/DataEncodings.hpp"
#include "tests/support/TestCertificates.hpp"
#include "Tamberlyn/Connections/ConnectionPrompts.hpp"
#include "Tamberlyn/Connections/VPNConnectionManager.hpp"
#include "platform/dispatch/Clock.hpp"

using namespace openvpntest;
using namespace std::chrono_literals;

namespace {

const std::string base = "client\nremote 192.0.2.1 1194 udp\n";

class ManagementMessageTest : public OpenVPNConnectionTest {
protected:
    // The current clock is static, so a FakeClock set by one test has to be taken out again;
    // otherwise later tests would run on a clock that nobody advances.
    ~ManagementMessageTest() override { platform::Clock::setCurrent(nullptr); }

    // A connection in an attempt, handling its management lines for real.
    std::shared_ptr<TestConnection> attempt(const std::string& lines = "")
    {
        auto connection = makeConnection(base + lines);
        connection->recordManagement = false;
        connection->setChannel(helper);
        connection->setStateWithReason({State::connecting, std::nullopt});
        // Events are cleared and the log's length is noted last, after the set-up, so a test sees
        // what its management lines caused and not what building the connection did.
        connection->clearEvents();
        logStart = connection->log().size();
        return connection;
    }
    // The management lines written since the last mark().
    std::vector<std::string> sentLines() const
    {
        auto all = managementLines(*helper);
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), sentMark)), all.end()};
    }
    void mark() { sentMark = managementLines(*helper).size(); }
    std::vector<std::string> newLog(const TestConnection& connection) const
    {
        // Starts at the length noted by the latest attempt(), so it fits the connection made last
        // and not an earlier one.
        std::vector<std::string> out;
        const auto all = logOf(connection);
        for (std::size_t i = logStart; i < all.size(); ++i) out.push_back(all[i].second);
        return out;
    }
    // The prefix includes the colon, so "state:" entries are dropped while the "stateChange:"
    // entries that a state test compares stay.
    std::vector<std::string> eventsBesidesStates(const TestConnection& connection) const
    {
        std::vector<std::string> out;
        for (const auto& event : connection.events())
            if (!event.starts_with("state:")) out.push_back(event);
        return out;
    }
    std::size_t logStart = 0;
    std::size_t sentMark = 0;
};

TEST_F(ManagementMessageTest, HoldLinesReleaseAtOnceOrAfterTheirPause)
{
    struct Case {
        std::string line;
        std::vector<std::string> atOnce;
    };
    // Zero, a negative value, a word and a missing field all release at once, so a malformed pause
    // does not leave OpenVPN waiting. "+10" is read as a pause and writes nothing yet. The last
    // case has 0 as its pause but not the expected text, and gets no release.
    const std::vector<Case> cases{
        {">HOLD:Waiting for hold release:0", {"hold release\n"}},
        {">HOLD:Waiting for hold release:-3", {"hold release\n"}},
        {">HOLD:Waiting for hold release:ten", {"hold release\n"}},
        {">HOLD:Waiting for hold release", {"hold release\n"}},
        {">HOLD:Waiting for hold release:+10", {}},
        {">HOLD:something else:0", {}},
    };
    for (const auto& c : cases) {
        auto connection = attempt();
        mark();
        connection->processManagementMessage(c.line);
        EXPECT_EQ(sentLines(), c.atOnce) << c.line;
    }
}

TEST_F(ManagementMessageTest, ARestartPauseReleasesOnceWhenItEndsAndNotAfterADisconnect)
{
    auto clock = std::make_shared<platform::FakeClock>();
    platform::Clock::setCurrent(clock);
    auto connection = attempt();
    connection->processManagementMessage(">HOLD:Waiting for hold release:10");
    EXPECT_EQ(newLog(*connection), std::vector<std::string>{"Restart pause, 10 second(s)"});
    clock->advance(9s);
    EXPECT_TRUE(sentLines().empty());
    // A newer hold replaces the wait.
    connection->processManagementMessage(">HOLD:Waiting for hold release:5");
    // This is second 10, when the first hold would have ended. The newer one started at second 9
    // and runs 5 seconds, so its release is due at second 14, after the next 4 seconds.
    clock->advance(1s);
    EXPECT_TRUE(sentLines().empty());
    clock->advance(4s);
    EXPECT_EQ(sentLines(), std::vector<std::string>{"hold release\n"});
    EXPECT_TRUE(connection->pendingHoldRelease.expired());
    clock->advance(20s);
    EXPECT_EQ(sentLines().size(), 1u);

    // A disconnect during the pause: nothing is released.
    mark();
    connection->processManagementMessage(">HOLD:Waiting for hold release:10");
    connection->disconnect(true, "Manual");
    drain(connection);
    // 15 seconds go past the 10-second pause, so a release left scheduled would appear as a second
    // line after the signal.
    clock->advance(15s);
    EXPECT_EQ(sentLines(), (std::vector<std::string>{"signal SIGTERM\n"}));
    // Nor is a hold without a pause that arrives after the disconnect.
    connection->processManagementMessage(">HOLD:Waiting for hold release:0");
    EXPECT_EQ(sentLines(), (std::vector<std::string>{"signal SIGTERM\n"}));
}

TEST_F(ManagementMessageTest, CommandAnswersStoreThePidAndSendTheWaitingPassword)
{
    auto connection = attempt();
    // The pid is taken when the line is a SUCCESS and the value is a number. "abc" and the ERROR
    // line both leave 4321 in place instead of resetting it.
    connection->processManagementMessage("SUCCESS: pid=4321");
    EXPECT_EQ(connection->openVPNPid, 4321);
    connection->processManagementMessage("SUCCESS: pid=abc");
    EXPECT_EQ(connection->openVPNPid, 4321);
    connection->processManagementMessage("ERROR: pid=99");
    EXPECT_EQ(connection->openVPNPid, 4321);

    // Passwords wait here under their reference until OpenVPN confirms the username. "Auth" is the
    // one key stored, so 'Other' finds no password and the line without quotes has no reference to
    // look up; neither sends anything.
    connection->authRefPassword = std::map<std::string, std::string>{{"Auth", "secret"}};
    connection->processManagementMessage("SUCCESS: 'Auth' username entered, waiting for password");
    connection->processManagementMessage("SUCCESS: 'Other' username entered, waiting for password");
    connection->processManagementMessage("SUCCESS: username entered without a reference");
    EXPECT_EQ(eventsBesidesStates(*connection), std::vector<std::string>{"sendPassword:Auth|secret"});
}

TEST_F(ManagementMessageTest, StateLinesPassTheirFieldsByCount)
{
    auto connection = attempt();
    connection->recordStateChanges = true;
    // After the timestamp come the state, a reason and the tunnel address. A field left off is
    // passed as absent, but one present and empty is passed as an empty text: "WAIT" alone gives
    // no reason, "AUTH," gives an empty one. A line with no state field or no colon is not passed
    // on.
    for (const char* line : {">STATE:1714555812,CONNECTED,SUCCESS,10.8.0.2,192.0.2.1,1194,,,", ">STATE:1714555812,WAIT",
                             ">STATE:1714555812,AUTH,", ">STATE:1714555812", "STATE no colon"})
        connection->processManagementMessage(line);
    EXPECT_EQ(eventsBesidesStates(*connection),
              (std::vector<std::string>{"stateChange:CONNECTED|SUCCESS|10.8.0.2", "stateChange:WAIT|<none>|<none>",
                                        "stateChange:AUTH||<none>"}));
    // Each named state also goes to the owner, for the status window.
    EXPECT_EQ(delegate->reportedStates(), (std::vector<std::string>{"CONNECTED", "WAIT", "AUTH"}));
}

TEST_F(ManagementMessageTest, AConnectedStateLineRecordsTheServerAddressOfItsFamily)
{
    struct Case {
        std::string line;
        std::string ipv4;
        std::string ipv6;
    };
    // Each line follows an earlier CONNECTED to 198.51.100.9 in the same attempt.
    const std::vector<Case> cases{
        {">STATE:1714555812,CONNECTED,SUCCESS,10.8.0.2,192.0.2.1,1194,,,", "192.0.2.1", ""},
        {">STATE:1714555812,CONNECTED,SUCCESS,10.8.0.2,2001:db8::1,1194,,,", "", "2001:db8::1"},
        {">STATE:1714555812,CONNECTED,SUCCESS,10.8.0.2,,1194,,,", "198.51.100.9", ""},
        {">STATE:1714555812,CONNECTED,SUCCESS,10.8.0.2,not-an-address,1194,,,", "198.51.100.9", ""},
        {">STATE:1714555812,CONNECTED,SUCCESS,10.8.0.2", "198.51.100.9", ""},
        {">STATE:1714555812,ASSIGN_IP,,10.8.0.2,192.0.2.1,1194,,,", "198.51.100.9", ""},
    };
    auto text = [](const std::optional<corvantis::IPAddress>& a) { return a ? a->string(false) : std::string(); };
    for (const auto& c : cases) {
        auto connection = attempt();
        connection->recordStateChanges = true;
        connection->processManagementMessage(">STATE:1714555811,CONNECTED,SUCCESS,10.8.0.2,198.51.100.9,1194,,,");
        connection->processManagementMessage(c.line);
        EXPECT_EQ(text(connection->serverExternalIPv4Address), c.ipv4) << c.line;
        EXPECT_EQ(text(connection->serverExternalIPv6Address), c.ipv6) << c.line;
    }
    // A new attempt starts without the last one's server.
    auto connection = attempt();
    connection->recordStateChanges = true;
    connection->processManagementMessage(">STATE:1714555812,CONNECTED,SUCCESS,10.8.0.2,192.0.2.1,1194,,,");
    connection->resetConnectionState();
    EXPECT_FALSE(connection->serverExternalIPv4Address);
}

TEST_F(ManagementMessageTest, EchoTextIsCollectedByKey)
{
    auto connection = attempt();
    // Text for the same key is joined in order of arrival, so 7 collects "abc" and "def" as
    // "abcdef". A comma after the timestamp belongs to the text, as in "x,y", and a line without
    // the key layout adds no entry.
    for (const char* line : {">ECHO:1714555812,7:0:abc", ">ECHO:1714555812,7:0:def", ">ECHO:1714555812,8:1:x,y",
                             ">ECHO:1714555812,free text"})
        connection->processManagementMessage(line);
    EXPECT_EQ(connection->openvpnASEchoPullData, (std::map<std::string, std::string>{{"7", "abcdef"}, {"8", "x,y"}}));
}

TEST_F(ManagementMessageTest, AcknowledgementAndStringRequestsComposeTheirMessages)
{
    // The name in quotes becomes the type and the text after the first "MSG:" the message, so a
    // second "MSG:" stays in the text. Without "MSG:" a standard sentence is built around the
    // name. A token-insertion-request drops the server's "Insert" for a fixed text that quotes the
    // connection's name.
    const std::vector<std::pair<std::string, std::string>> cases{
        {">NEED-OK:Need 'confirm' confirmation MSG:Press OK now", "acknowledge:confirm|Press OK now"},
        {">NEED-OK:Need 'confirm' confirmation",
         "acknowledge:confirm|The OpenVPN server you are connecting to requires that you acknowledge \"confirm\"."},
        {">NEED-OK:Need 'token-insertion-request' confirmation MSG:Insert",
         "acknowledge:token-insertion-request|Please enter your PKCS#11 token or smartcard to use for authentication "
         "for the connection \"Lab\" and click OK."},
        // Only the text before the first comma is read.
        {">NEED-OK:Need 'confirm' confirmation MSG:one, two", "acknowledge:confirm|one"},
        {">NEED-STR:Need 'name' input MSG:Your name, please", "stringRequest:name|Your name"},
        {">NEED-STR:Need 'name' input",
         "stringRequest:name|The OpenVPN server you are connecting to requires that you enter a \"name\" below."},
        {">NEED-STR:Need 'code' input MSG:a MSG:b", "stringRequest:code|a MSG:b"},
    };
    for (const auto& [line, expected] : cases) {
        auto connection = attempt("#tamberlyn name Lab\n");
        connection->processManagementMessage(line);
        EXPECT_EQ(eventsBesidesStates(*connection), std::vector<std::string>{expected}) << line;
    }
    // Requests without a quoted name, and the PKCS#11 list request, prompt for nothing.
    auto connection = attempt();
    connection->processManagementMessage(">NEED-OK:no name here");
    connection->processManagementMessage(">NEED-STR:no name here");
    connection->processManagementMessage(">NEED-STR:Need 'pkcs11-id-request' string");
    EXPECT_TRUE(eventsBesidesStates(*connection).empty());
    // This request is answered directly, without asking the user. No mark() was set, so the single
    // line also shows that none of the prompts above wrote to OpenVPN by themselves.
    EXPECT_EQ(sentLines(), std::vector<std::string>{"pkcs11-id-count\n"});
}

TEST_F(ManagementMessageTest, InformationMessagesByType)
{
    // events and log are what remains after the filters in the loop below. An empty log therefore
    // means no error, warning or "request received" line, not that nothing was logged.
    struct Case {
        std::string line;
        std::vector<std::string> events;
        std::vector<std::string> log;
    };
    const std::string twoFactor = "The OpenVPN server you are connecting to requires that you enter a two-factor response below.";
    const std::string invalidURL = "Error: Invalid URL in information request received from server.";
    // CR_TEXT needs the R flag: "E,R" prompts, "E" alone is dropped. The https addresses are
    // opened, while the http OPEN_URL and the ftp WEB_AUTH end the connection. WEB_AUTH is split
    // into flags and URL at a colon: empty flags give auto and shown, "hidden" gives internal and
    // hidden, and "WEB_AUTH:https" has no second part, which is a format error.
    const std::vector<Case> cases{
        {">INFOMSG:CR_TEXT:E,R:Your code", {"infoChallenge:Your code"}, {}},
        {">INFOMSG:CR_TEXT:E,R", {"infoChallenge:" + twoFactor}, {}},
        {">INFOMSG:CR_TEXT:E:Your code", {}, {}},
        {">INFOMSG:OPEN_URL:https://login.example/x",
         {"openURL:https://login.example/x"},
         {"URL authentication request received from server. Attempting to load URL..."}},
        {">INFOMSG:OPEN_URL:http://login.example/x", {"disconnect:manual:Open URL Error"}, {invalidURL}},
        {">INFOMSG:WEB_AUTH::https://login.example/x",
         {"webAuth:https://login.example/x|auto|shown|ephemeral"},
         {"Web Auth authentication request received from server. Attempting to load URL..."}},
        {">INFOMSG:WEB_AUTH:hidden:https://login.example/x",
         {"webAuth:https://login.example/x|internal|hidden|ephemeral"},
         {"Web Auth authentication request received from server. Attempting to load URL..."}},
        {">INFOMSG:WEB_AUTH:https", {"disconnect:manual:Web Auth Format Error"},
         {"Error: Invalid Web Auth format in information request received from server."}},
        {">INFOMSG:WEB_AUTH:external:ftp://x", {"disconnect:manual:Web Auth URL Error"}, {invalidURL}},
        {">INFOMSG:PROXY_URL:x", {"disconnect:manual:Proxy URL Error"},
         {"Error: Proxy URLs in information request are not supported."}},
        {">INFOMSG:ACL_ID:x", {}, {}},
        {">INFOMSG:OTHER:x", {}, {"Warning: Unknown information request received from server."}},
    };
    for (const auto& c : cases) {
        auto connection = attempt();
        connection->processManagementMessage(c.line);
        drain(connection);
        std::vector<std::string> events;
        for (const auto& event : eventsBesidesStates(*connection))
            if (!event.starts_with("endWebAuthenticationSession")) events.push_back(event);
        EXPECT_EQ(events, c.events) << c.line;
        auto log = newLog(*connection);
        std::erase_if(log, [](const std::string& line) { return !line.starts_with("Error") && !line.starts_with("Warning") &&
                                                                 line.find("request received") == std::string::npos; });
        EXPECT_EQ(log, c.log) << c.line;
    }
    // The configuration's method wins; a challenge answer given at connect is used once.
    auto connection = attempt("#tamberlyn web-authentication-method external\n");
    // "hidden" gave the internal method in the table; with external configured it still hides the
    // window but no longer picks the method. The first CR_TEXT uses up 123456 as its answer, so
    // the second finds it gone and prompts.
    connection->prefilledChallenge = "123456";
    connection->processManagementMessage(">INFOMSG:WEB_AUTH:hidden:https://login.example/x");
    connection->processManagementMessage(">INFOMSG:CR_TEXT:R:code");
    connection->processManagementMessage(">INFOMSG:CR_TEXT:R:code");
    EXPECT_EQ(eventsBesidesStates(*connection),
              (std::vector<std::string>{"webAuth:https://login.example/x|external|hidden|ephemeral",
                                        "challengeResponse:123456", "infoChallenge:code"}));
}

TEST_F(ManagementMessageTest, ServerCertificatesAreJudgedForTheEndpointInUse)
{
    const auto certificate = corvantis::crypto::test::makeCA("server-one");
    const auto other = corvantis::crypto::test::makeCA("server-two", 101);
    auto line = [](const corvantis::crypto::test::MadeCertificate& made) {
        const std::string pem = made.certificatePEM();
        return ">SERVER_CERT:" + corvantis::base64URLSafeEncodedString(corvantis::Data(pem.begin(), pem.end()));
    };
    auto connection = attempt("remote 198.51.100.7 443 tcp\n");
    connection->trustedHosts = {{"198.51.100.7", true}};
    connection->processManagementMessage(">SERVER_CERT:not base64!");
    // Before any endpoint was chosen the first remote is the host; it is not trusted here.
    connection->processManagementMessage(line(certificate));
    connection->endpoint = std::make_shared<VPNGUIConnection::Endpoint>("198.51.100.7", "tcp-client", 443);
    connection->processManagementMessage(line(certificate));
    // The same certificate from the same host again: no new evaluation.
    connection->processManagementMessage(line(certificate));
    // Another certificate, or the same from another host, is evaluated afresh.
    connection->processManagementMessage(line(other));
    connection->endpoint = std::make_shared<VPNGUIConnection::Endpoint>("192.0.2.1", "udp", 1194);
    connection->processManagementMessage(line(certificate));
    // Six lines get six answers but cause four evaluations: the undecodable line fails without
    // one, and the repeated certificate reuses its verdict.
    EXPECT_EQ(sentLines(), (std::vector<std::string>{"verifyserver fail\n", "verifyserver fail\n", "verifyserver ok\n",
                                                     "verifyserver ok\n", "verifyserver ok\n", "verifyserver fail\n"}));
    EXPECT_EQ(connection->events("evaluate:"),
              (std::vector<std::string>{"evaluate:192.0.2.1", "evaluate:198.51.100.7", "evaluate:198.51.100.7",
                                        "evaluate:192.0.2.1"}));
}

TEST_F(ManagementMessageTest, RemoteRequestsAnswerWithTheConnectionsOwnEndpoint)
{
    // Endpoints in order: udp, tcp, then one whose name would inject a second management line.
    auto connection = attempt("remote 198.51.100.7 443 tcp-client\nremote \"bad host\" 1194 udp\n");
    connection->everyHostReachable = true;
    // OpenVPN's first entry is the udp one: accepted as it stands.
    connection->processManagementMessage(">REMOTE:192.0.2.1,1194,udp");
    ASSERT_TRUE(connection->endpoint);
    EXPECT_EQ(connection->endpoint->server, "192.0.2.1");
    // That endpoint failed; the next is tcp while OpenVPN offers a udp entry: skipped until a
    // tcp entry comes, which takes the tcp endpoint's host and port.
    connection->failedEndpoints.push_back(connection->endpoint);
    connection->processManagementMessage(">REMOTE:203.0.113.9,1194,udp");
    connection->processManagementMessage(">REMOTE:203.0.113.9,1194,tcp4-client");
    EXPECT_EQ(connection->endpoint->server, "198.51.100.7");
    EXPECT_EQ(sentLines(), (std::vector<std::string>{"remote ACCEPT\n", "remote SKIP\n",
                                                     "remote MOD 198.51.100.7 443 tcp-client\n"}));
    // The name with a blank is never written into a management line.
    connection->failedEndpoints.push_back(connection->endpoint);
    // Two endpoints have failed by now, so the one with the blank would be next in order. The
    // checks cover both the written lines and the choice, and having no endpoint at all also
    // passes.
    connection->processManagementMessage(">REMOTE:192.0.2.1,1194,udp");
    for (const auto& sent : sentLines()) EXPECT_EQ(sent.find("bad"), std::string::npos) << sent;
    EXPECT_NE(connection->endpoint ? connection->endpoint->server : "", "bad host");
}

TEST_F(ManagementMessageTest, ClosingTheTunnelDropsItsInterfaceAndAddresses)
{
    auto connection = attempt();
    // Without these values the last two checks would pass even if the CLOSETUN line did nothing.
    connection->ipv4Address = corvantis::IPNetwork::fromString("10.8.0.2", 24);
    connection->ipv4GatewayAddress = corvantis::IPAddress::fromString("10.8.0.1");
    connection->processManagementMessage(">CLOSETUN:");
    EXPECT_EQ(connection->events("dnsSupport"), std::vector<std::string>{"dnsSupportDisconnected"});
    EXPECT_FALSE(connection->ipv4Address);
    EXPECT_FALSE(connection->ipv4GatewayAddress);
}


// The connection's own prompt seam, not the recorder: a NEED-OK and the static-challenge
// acknowledgement reach the manager's prompts, the token request with disconnect-on-cancel.
class ManagerPromptConnection : public TestConnection {
public:
    using TestConnection::TestConnection;
    void showAcknowledgementPrompt(const std::string& type, const std::string& message) override
    {
        OpenVPNGUIConnection::showAcknowledgementPrompt(type, message);
    }
};

class RecordingPrompts : public tamberlyn::ConnectionPrompts {
public:
    void showLoginPrompt(const std::shared_ptr<tamberlyn::VPNGUIConnection>&, const std::string&,
                         const std::optional<std::string>&, const std::optional<std::string>&) override
    {
    }
    void showAcknowledgementPrompt(const std::shared_ptr<tamberlyn::VPNGUIConnection>& connection,
                                   const std::string& type, const std::string& message, bool disconnectOnCancel) override
    {
        // The cancel flag becomes part of the text, so the comparison at the end also shows which
        // prompt would disconnect when cancelled.
        shown.push_back(connection->uid + "|" + type + "|" + message + (disconnectOnCancel ? "|cancel ends" : ""));
    }
    void closeLoginPrompt(const std::shared_ptr<tamberlyn::VPNGUIConnection>&) override {}
    void closeAcknowledgementPrompt(const std::shared_ptr<tamberlyn::VPNGUIConnection>&) override {}
    AlertButton showAlert(const std::string&, const std::string&, const std::optional<std::string>&,
                          const std::optional<std::string>&) override
    {
        return AlertButton::first;
    }
    std::vector<std::string> shown;
};

TEST_F(ManagementMessageTest, AcknowledgementRequestsReachTheManagersPrompt)
{
    auto prompts = std::make_shared<RecordingPrompts>();
    tamberlyn::VPNConnectionManager::Makers makers;
    makers.prompts = prompts;
    // The connection is given a weak pointer to the manager as its delegate, so this variable has
    // to last for the whole test or the requests would have nobody to go to.
    auto manager = tamberlyn::VPNConnectionManager::create(makers);
    auto parsed = corvantis::OpenVPNConfiguration::fromString(
        base + "#tamberlyn name Lab\n#tamberlyn static-challenge-acknowledge Agreed?\n", std::nullopt);
    auto connection = OpenVPNGUIConnection::create<ManagerPromptConnection>(
        "connection-uid", parsed, std::weak_ptr<tamberlyn::VPNGUIConnectionDelegate>(manager));
    // The same steps as in attempt(), done by hand because this connection needs another class and
    // the manager as its delegate.
    connection->recordManagement = false;
    connection->setChannel(helper);
    connection->setStateWithReason({State::connecting, std::nullopt});

    connection->processManagementMessage(">NEED-OK:Need 'confirm' confirmation MSG:Press OK now");
    connection->processManagementMessage(">NEED-OK:Need 'token-insertion-request' confirmation MSG:Insert");
    // Reaching AUTH brings up the acknowledgement text set in the configuration. No request from
    // OpenVPN names it, so its type is empty, which gives the double bar in the expected text.
    connection->processStateChange("AUTH", std::nullopt, std::nullopt);
    // The prompts may arrive after the calls above have returned, so the test waits for all three
    // and stops here if they do not come.
    ASSERT_TRUE(waitUntil([&] { return prompts->shown.size() >= 3; }));
    EXPECT_EQ(prompts->shown,
              (std::vector<std::string>{"connection-uid|confirm|Press OK now",
                                        "connection-uid|token-insertion-request|Please enter your PKCS#11 token or "
                                        "smartcard to use for authentication for the connection \"Lab\" and click OK.|cancel ends",
                                        "connection-uid||Agreed?"}));
}

} // namespace
