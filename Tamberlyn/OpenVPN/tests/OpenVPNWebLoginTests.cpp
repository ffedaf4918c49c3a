/*
 * Checks what a connection does with requests to log in on the web: which login it begins, with
 * which settings, and when it ends one or disconnects. RecordedLogins stands in for the real
 * logins and writes down their starts and closes, while the connection's own events show the
 * disconnects. A test that expects a login creates the recorder before making its request, because
 * the recorder installs itself for as long as it lives. Failures travel the other way, from a
 * login through the delegate interface into the connection.
 */
#include "OpenVPNConnectionFixture.hpp"

#include "RecordedWebLogins.hpp"

using namespace openvpntest;

namespace {

const std::string base = "client\nremote 192.0.2.1 1194 udp\n";

class WebLoginTest : public OpenVPNConnectionTest {
protected:
    // Builds a connection in the middle of connecting, with extra configuration lines appended to
    // the base. Each added line needs its own newline, since the strings are simply joined.
    std::shared_ptr<TestConnection> attempt(const std::string& lines = "")
    {
        auto connection = makeConnection(base + lines);
        // Turned off because these tests observe web requests through RecordedLogins.
        connection->recordWebRequests = false;
        connection->setChannel(helper);
        connection->setStateWithReason({State::connecting, std::nullopt});
        // Setting up the state may leave events of its own; clearing them last means that what a
        // test reads later comes from its own request.
        connection->clearEvents();
        return connection;
    }
    std::vector<std::string> disconnects(const TestConnection& connection) const { return connection.events("disconnect:"); }
};

TEST_F(WebLoginTest, EachHandOffPassesItsModeMethodAndFlags)
{
    using Call = std::function<void(TestConnection&, const std::string& method)>;
    // One way of beginning a login. The entries of expected stand in the same order as methods
    // below, so both lists must change together.
    struct Case {
        std::string name;
        Call call;
        // By method "internal", "external", "auto".
        std::vector<std::string> expected;
    };
    const std::string url = "https://login.example/x?a=1";
    // OPEN_URL ignores the method it is handed, so its three expectations are the same. The last
    // two fields separate absent from empty: "-|-" means no callback host and no certificate list,
    // while "fw.example|0" means a host and a list that is present but holds nothing.
    const std::vector<Case> cases{
        {"OPEN_URL", [&](TestConnection& c, const std::string&) { c.openURL(url); },
         {"1:" + url + "|openvpn|internal|shown|ephemeral|-|-", "1:" + url + "|openvpn|internal|shown|ephemeral|-|-",
          "1:" + url + "|openvpn|internal|shown|ephemeral|-|-"}},
        {"WEB_AUTH hidden, kept", [&](TestConnection& c, const std::string& m) { c.beginWebAuthentication(url, m, true, false); },
         {"1:" + url + "|openvpn|internal|hidden|kept|-|-", "1:" + url + "|openvpn|external|hidden|kept|-|-",
          "1:" + url + "|openvpn|auto|hidden|kept|-|-"}},
        {"WEB_AUTH shown", [&](TestConnection& c, const std::string& m) { c.beginWebAuthentication(url, m, false, true); },
         {"1:" + url + "|openvpn|internal|shown|ephemeral|-|-", "1:" + url + "|openvpn|external|shown|ephemeral|-|-",
          "1:" + url + "|openvpn|auto|shown|ephemeral|-|-"}},
        {"AWS", [&](TestConnection& c, const std::string& m) { c.beginAWSWebAuthentication(url, m, false); },
         {"1:" + url + "|aws|internal|shown|kept|-|-", "1:" + url + "|aws|external|shown|kept|-|-",
          "1:" + url + "|aws|auto|shown|kept|-|-"}},
        {"WatchGuard",
         [&](TestConnection& c, const std::string& m) { c.beginWatchguardWebAuthentication(url, m, true, "fw.example"); },
         {"1:" + url + "|watchguard|internal|shown|ephemeral|fw.example|0",
          "1:" + url + "|watchguard|external|shown|ephemeral|fw.example|0",
          "1:" + url + "|watchguard|auto|shown|ephemeral|fw.example|0"}},
    };
    const std::vector<std::string> methods{"internal", "external", "auto"};
    for (const auto& c : cases) {
        for (std::size_t i = 0; i < methods.size(); ++i) {
            // A new recorder for each call starts the numbering at 1 again. It is declared before
            // the connection so that it is destroyed after it: a recorded login keeps a reference
            // to its recorder and writes to it when closed.
            RecordedLogins logins;
            auto connection = attempt();
            c.call(*connection, methods[i]);
            // Comparing the whole list also proves that a single request begins one login and
            // closes none.
            EXPECT_EQ(logins.events(), std::vector<std::string>{c.expected[i]}) << c.name << " " << methods[i];
            EXPECT_NE(connection->webAuthenticationSession, nullptr) << c.name;
            EXPECT_TRUE(disconnects(*connection).empty()) << c.name;
        }
    }
}

TEST_F(WebLoginTest, ASecondRequestEndsTheFirstLoginBeforeTheNextBegins)
{
    RecordedLogins logins;
    auto connection = attempt();
    connection->openURL("https://login.example/one");
    // Taken before the second request replaces it, so that the check below can tell a new session
    // from the first one reused.
    const auto first = connection->webAuthenticationSession;
    connection->beginWebAuthentication("https://login.example/two", "external", false, true);
    // The order matters here: "close:1" has to come before the entry that starts with "2:", so two
    // logins are never open together.
    EXPECT_EQ(logins.events(), (std::vector<std::string>{"1:https://login.example/one|openvpn|internal|shown|ephemeral|-|-",
                                                         "close:1",
                                                         "2:https://login.example/two|openvpn|external|shown|ephemeral|-|-"}));
    EXPECT_NE(connection->webAuthenticationSession, first);
    // Ending the session both closes the login and lets go of it, which the next two checks cover
    // separately.
    connection->endWebAuthenticationSession();
    EXPECT_EQ(logins.events().back(), "close:2");
    EXPECT_EQ(connection->webAuthenticationSession, nullptr);
}

TEST_F(WebLoginTest, ALoginThatFailsWhileStartingDisconnectsWithItsReasonAfterTheStart)
{
    RecordedLogins logins;
    // Makes the recorder report this reason while the login is still starting, before the
    // connection has been given the login.
    logins.failWith = "Web Auth Browser Fail";
    auto connection = attempt();
    connection->beginAWSWebAuthentication("https://idp.example/saml", "external", true);
    // The start returned and its login is the connection's; the disconnect follows.
    EXPECT_NE(connection->webAuthenticationSession, nullptr);
    // The text passed to the delegate arrives unchanged behind "disconnect:manual:".
    EXPECT_EQ(disconnects(*connection), std::vector<std::string>{"disconnect:manual:Web Auth Browser Fail"});
    // The flag is checked only once the connection's pending work has been drained.
    drain(connection);
    EXPECT_TRUE(connection->manuallyDisconnected);
}

TEST_F(WebLoginTest, WithoutLoginsOrWithAnUnreadableURLNothingOpens)
{
    {
        // No recorder exists in this block, so there is nothing to begin a login with. The request
        // is then dropped quietly, without a session and without a disconnect.
        auto connection = attempt();
        connection->openURL("https://login.example/x");
        EXPECT_EQ(connection->webAuthenticationSession, nullptr);
        EXPECT_TRUE(disconnects(*connection).empty());
    }
    RecordedLogins logins;
    auto connection = attempt();
    // Here logins are available but the address cannot be read. The recorder is never reached, and
    // unlike the case above the connection disconnects, with a reason of its own.
    connection->beginWebAuthentication("not a url", "internal", false, true);
    EXPECT_TRUE(logins.events().empty());
    EXPECT_EQ(connection->webAuthenticationSession, nullptr);
    EXPECT_EQ(disconnects(*connection), std::vector<std::string>{"disconnect:manual:Web Auth URL Error"});
}

TEST_F(WebLoginTest, TheConnectionIsTheLoginsRequester)
{
    auto connection = attempt("#tamberlyn name Office VPN\n");
    // The same connection seen through the interface a login gets, so the calls below take the
    // path a real login would use.
    std::shared_ptr<WebAuthenticationDelegate> requester = connection;
    requester->addLogEntry(LogLevel::warning, "from the login");
    EXPECT_EQ(logLines(*connection, LogLevel::warning), std::vector<std::string>{"from the login"});
    // The qualified call bypasses virtual dispatch, so the name given to a login is compared with
    // the one VPNGUIConnection itself returns.
    EXPECT_EQ(requester->name(), connection->VPNGUIConnection::name());
    requester->webAuthenticationFailed("Web Auth User Cancel");
    EXPECT_EQ(disconnects(*connection), std::vector<std::string>{"disconnect:manual:Web Auth User Cancel"});
}

} // namespace
