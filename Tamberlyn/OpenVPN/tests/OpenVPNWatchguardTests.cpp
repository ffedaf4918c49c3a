/*
 * Takes the WatchGuard SAML login through its steps: choosing the server, judging the logon-status
 * reply, turning the success page into a user name, and logging out. Two values pass between the
 * steps. The status reply stores watchguardSAMLIDP, without which the success page is refused, and
 * an accepted success page stores watchguardSAMLSessionId, which the logout sends as a cookie and
 * then clears. Replies are handed to the connection directly, so those steps need no server. The
 * last test covers the session delegate, which asks about a server certificate and remembers an
 * accepted one together with its host.
 */
#include "OpenVPNCredentialFixture.hpp"
#include "RecordedWebLogins.hpp"

#include "Tamberlyn/OpenVPN/WatchguardURLSessionDelegate.hpp"
#include "tests/support/TestCertificates.hpp"

#include "CorvantisCrypto/Certificates/Certificate.hpp"
#include "platform/http/URLResponse.hpp"

using namespace openvpntest;

namespace {

// The WatchGuard steps run for real, the logon-status request and the logout are not sent.
class WatchguardConnection : public CredentialConnection {
public:
    using CredentialConnection::CredentialConnection;
    // Names OpenVPNGUIConnection explicitly, so the call skips any version in CredentialConnection
    // and runs the real step.
    void startWatchguardSAMLAuthentication() override { OpenVPNGUIConnection::startWatchguardSAMLAuthentication(); }
    void logoutWatchguardSAMLSession() override { OpenVPNGUIConnection::logoutWatchguardSAMLSession(); }
};

class WatchguardTest : public CredentialTest {
protected:
    // The first argument is the rest of the command line: the method, then an optional server and
    // an optional success host. Further configuration lines follow on lines of their own.
    std::shared_ptr<WatchguardConnection> wgAttempt(const std::string& custom = "watchguard fw.example:4100",
                                                    const std::string& lines = "")
    {
        return attempt<WatchguardConnection>("#tamberlyn web-authentication-custom " + custom + "\n" + lines);
    }
    static std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }
    // Replies differ only in their status; the address and the empty header fields are fixed.
    static std::shared_ptr<platform::URLResponse> http(int status)
    {
        return std::make_shared<platform::HTTPURLResponse>(*platform::URL::parse("https://fw.example/"), status,
                                                           platform::HTTPHeaderFields{});
    }
    // Both elements are needed for the login to open. The cases below show that "true" in place of
    // 1, or a missing name, is refused.
    const std::string enabled = "<resp><saml_enabled>1</saml_enabled><saml_idp_name>Okta</saml_idp_name></resp>";
};

TEST_F(WatchguardTest, TheServerIsTheCommandsAddressOrTheFirstRemotesHost)
{
    struct Case {
        std::string configuration;
        // No value means the configuration does not ask for a WatchGuard login. An empty string
        // means it does, but gives neither an address nor a remote.
        std::optional<std::string> server;
    };
    const std::vector<Case> cases{
        {"client\nremote 192.0.2.1 1194 udp\n#tamberlyn web-authentication-custom watchguard\n", "192.0.2.1"},
        {"client\nremote vpn.example 1194\n#tamberlyn web-authentication-custom watchguard fw.example:4100\n",
         "fw.example:4100"},
        {"client\n#tamberlyn web-authentication-custom watchguard\n", ""},
        {"client\nremote vpn.example 1194\n#tamberlyn web-authentication-custom Watchguard\n", std::nullopt},
        {"client\nremote vpn.example 1194\n#tamberlyn web-authentication-custom aws\n", std::nullopt},
        {"client\nremote vpn.example 1194\n", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(makeConnection(c.configuration)->watchguardServer(), c.server) << c.configuration;
}

TEST_F(WatchguardTest, TheLogonStatusReplyDecidesWhetherTheLoginOpens)
{
    struct Case {
        std::string name;
        std::optional<std::vector<std::uint8_t>> data;
        // 0 stands for no response at all and is passed on as a null pointer.
        int status;
        bool error;
        // No value means that the login must open.
        std::optional<std::string> errorLine;
    };
    // The cases follow the stages a reply has to pass: the request succeeded, the status is 200
    // with a body, the body is XML with the expected root, and SAML is enabled with a named
    // provider. The 403 case carries a good body, so the status alone must be enough to refuse it.
    const std::vector<Case> cases{
        {"enabled", bytes(enabled), 200, false, std::nullopt},
        {"request failed", std::nullopt, 0, true, "Error: Watchguard SAML Authentication Login URL could not be accessed."},
        {"not 200", bytes(enabled), 403, false, "Error: Watchguard SAML Authentication Login URL returned failure."},
        {"no body", std::nullopt, 200, false, "Error: Watchguard SAML Authentication Login URL returned failure."},
        {"invalid XML", bytes("<resp><saml"), 200, false,
         "Error: Watchguard SAML Authentication Login URL returned invalid XML."},
        {"other root", bytes("<html/>"), 200, false, "Error: Watchguard SAML Authentication Login URL returned invalid XML."},
        {"\"true\"", bytes("<resp><saml_enabled>true</saml_enabled><saml_idp_name>Okta</saml_idp_name></resp>"), 200, false,
         "Error: SAML Authentication is not enabled on the Watchguard server."},
        {"no IdP", bytes("<resp><saml_enabled>1</saml_enabled></resp>"), 200, false,
         "Error: SAML Authentication is not enabled on the Watchguard server."},
    };
    for (const auto& c : cases) {
        // A new recorder for each case, so a login opened by an earlier one cannot be counted
        // here.
        RecordedLogins logins;
        auto connection = wgAttempt();
        std::optional<platform::URLError> error;
        if (c.error) error = platform::URLError(platform::URLError::Code::cannotConnectToHost);
        connection->processWatchguardLogonStatus(c.data, c.status ? http(c.status) : nullptr, error);
        if (c.errorLine) {
            EXPECT_EQ(logLines(*connection, LogLevel::error), std::vector<std::string>{*c.errorLine}) << c.name;
            EXPECT_EQ(connection->events("disconnect:"), std::vector<std::string>{"disconnect:manual:Web Auth URL Error"})
                << c.name;
            EXPECT_TRUE(logins.events().empty()) << c.name;
        } else {
            EXPECT_TRUE(connection->events("disconnect:").empty()) << c.name;
            // Kept for the success page, where it becomes the first part of the user name.
            EXPECT_EQ(connection->watchguardSAMLIDP, "Okta");
            EXPECT_EQ(logins.events(),
                      std::vector<std::string>{"1:https://fw.example:4100/auth/saml/login?from=sslvpn_client|watchguard|"
                                               "internal|shown|ephemeral|-|0"});
        }
    }
    // A reply after the user stopped the attempt opens nothing.
    RecordedLogins logins;
    auto stopped = wgAttempt("watchguard fw.example fw-success.example",
                             "#tamberlyn web-authentication-method auto\n");
    stopped->setStateWithReason({State::disconnecting, std::nullopt});
    // The same reply opens the login further down, so the state is the only reason why nothing
    // happens here.
    stopped->processWatchguardLogonStatus(bytes(enabled), http(200), std::nullopt);
    EXPECT_TRUE(logins.events().empty());
    // Running, "auto" is the window and the third parameter the success host.
    stopped->setStateWithReason({State::authenticating, std::nullopt});
    stopped->processWatchguardLogonStatus(bytes(enabled), http(200), std::nullopt);
    // The recorder is still the one from before, so a single entry also shows that the earlier
    // reply was not merely delayed.
    EXPECT_EQ(logins.events(), std::vector<std::string>{"1:https://fw.example/auth/saml/login?from=sslvpn_client|watchguard|"
                                                        "internal|shown|ephemeral|fw-success.example|0"});
}

TEST_F(WatchguardTest, TheSuccessPageBecomesTheLoginAndFailuresDisconnect)
{
    // Ends in the question mark, so each case appends just its query.
    const std::string page = "https://fw.example/sslvpn_success.shtml?";
    struct Case {
        std::string url;
        bool succeeds;
    };
    // When a parameter is repeated the first one counts, so a later result=fail does not undo
    // result=success. A user or token of "none" in any mix of case is refused like a missing one,
    // and "result" without a value is no success.
    const std::vector<Case> cases{
        {page + "result=success&user=ann&token=t0k", true},
        {page + "user=ann&result=success&token=t0k&result=fail", true},
        {page + "result=success&user=NoNe&token=t0k", false},
        {page + "result=success&user=ann&token=NONE", false},
        {page + "result=success&user=ann", false},
        {page + "result=success&token=t0k", false},
        {page + "result=fail&user=ann&token=t0k", false},
        {page + "user=ann&token=t0k", false},
        {page + "result&user=ann&token=t0k", false},
        {"https://fw.example/sslvpn_success.shtml", false},
        {"not a url", false},
    };
    for (const auto& c : cases) {
        auto connection = attempt("#tamberlyn web-authentication-custom watchguard fw.example\n");
        // Set by hand because no status reply is processed here. Without it even a good page would
        // end in the error checked after the loop.
        connection->watchguardSAMLIDP = "Okta";
        mark();
        connection->processWatchguardSAMLResponse(c.url, "cookie-1");
        settle(connection);
        if (c.succeeds) {
            EXPECT_TRUE(connection->events("disconnect:").empty()) << c.url;
            // The cookie is stored as the session identifier for the later logout.
            EXPECT_EQ(connection->watchguardSAMLSessionId, "cookie-1");
            const auto sent = sentLines();
            ASSERT_FALSE(sent.empty()) << c.url;
            // The user name is the provider, a backslash and the user. Quoting for the management
            // interface doubles the backslash, so Okta\ann is sent as Okta\\ann.
            EXPECT_EQ(sent.front(), "username \"Auth\" \"Okta\\\\ann\"\n") << c.url;
        } else {
            EXPECT_EQ(logLines(*connection, LogLevel::error), std::vector<std::string>{"Web authentication browser failed"})
                << c.url;
            EXPECT_EQ(connection->events("disconnect:"), std::vector<std::string>{"disconnect:manual:Web Auth Browser Fail"})
                << c.url;
            // A cookie was passed in here too, but a refused page must not leave a session behind.
            EXPECT_FALSE(connection->watchguardSAMLSessionId) << c.url;
        }
    }
    // Without the identity provider's name nothing is sent.
    auto connection = wgAttempt();
    // The page itself is good; the missing provider name is what stops it, and it has its own
    // error line.
    connection->processWatchguardSAMLResponse(page + "result=success&user=ann&token=t0k", std::nullopt);
    EXPECT_EQ(logLines(*connection, LogLevel::error), std::vector<std::string>{"Error: Missing Watchguard SAML IDP Name"});
    EXPECT_EQ(connection->events("disconnect:"), std::vector<std::string>{"disconnect:manual:Web Auth Browser Fail"});
}

TEST_F(WatchguardTest, NoServerMeansNoRequest)
{
    // With another method in the command watchguardServer has no value, so the step must
    // disconnect before it creates a task.
    auto connection = attempt<WatchguardConnection>("#tamberlyn web-authentication-custom aws\n");
    connection->startWatchguardSAMLAuthentication();
    EXPECT_EQ(connection->events("disconnect:"), std::vector<std::string>{"disconnect:manual:Web Auth URL Error"});
    EXPECT_FALSE(connection->watchguardURLTask);
}

TEST_F(WatchguardTest, TheLogoutGoesOnlyWithASessionAndCarriesItsCookie)
{
    // A loopback address, so nothing can leave the machine once a logout task exists.
    auto connection = wgAttempt("watchguard 127.0.0.1:1");
    connection->logoutWatchguardSAMLSession();
    // Without a session identifier there is nothing to end, so no task is created.
    EXPECT_FALSE(connection->watchguardURLEndSessionTask);
    connection->watchguardSAMLSessionId = "s3ss10n";
    connection->logoutWatchguardSAMLSession();
    // Must stop the test on failure, since the task is dereferenced next.
    ASSERT_TRUE(connection->watchguardURLEndSessionTask);
    const auto& request = connection->watchguardURLEndSessionTask->originalRequest();
    EXPECT_EQ(request.url.string(), "https://127.0.0.1:1/auth/saml/logout?from=sslvpn_client");
    EXPECT_EQ(request.value("Cookie"), "wg_samld_session_id=s3ss10n");
    EXPECT_EQ(request.timeoutInterval, 5);
    // Cleared by the logout, so calling it again would find no session and send nothing.
    EXPECT_FALSE(connection->watchguardSAMLSessionId);
    // The session identifier never reaches the log.
    for (const auto& [level, line] : logOf(*connection)) EXPECT_EQ(line.find("s3ss10n"), std::string::npos) << line;
    // Ends the task here so that it does not outlive the test.
    connection->watchguardURLEndSessionTask->cancel();
}

// The user's answers, counted.
class AnsweringDelegate : public WatchguardURLSessionDelegate {
public:
    bool answer = true;
    // Shows whether the delegate had to ask: the count stays the same when a remembered
    // certificate settles the matter.
    int asked = 0;

protected:
    bool evaluateServerTrust(const corvantis::crypto::Certificate&, const std::string&) override
    {
        ++asked;
        return answer;
    }
};

TEST(WatchguardURLSessionDelegate, AnAcceptedChainIsRememberedForItsHostOnly)
{
    const auto one = corvantis::crypto::Certificate::fromPemString(corvantis::crypto::test::makeCA("fw-one").certificatePEM());
    const auto two = corvantis::crypto::Certificate::fromPemString(corvantis::crypto::test::makeCA("fw-two", 7).certificatePEM());
    ASSERT_TRUE(one && two);
    AnsweringDelegate delegate;
    EXPECT_TRUE(delegate.verifyServerCertificate(one, "fw.example"));
    EXPECT_TRUE(delegate.verifyServerCertificate(one, "fw.example"));
    // Two checks but one question: the second was settled by the certificate remembered from the
    // first.
    EXPECT_EQ(delegate.asked, 1);
    // From here on a positive result can come only from what was remembered.
    delegate.answer = false;
    EXPECT_FALSE(delegate.verifyServerCertificate(two, "fw.example"));
    EXPECT_FALSE(delegate.verifyServerCertificate(one, "other.example"));
    // The count rises from 1 to 3: another certificate for the known host and the known
    // certificate for another host are each asked about.
    EXPECT_EQ(delegate.asked, 3);
    // The two refusals leave no entry, so only the first acceptance is listed.
    ASSERT_EQ(delegate.trustedCertsForSession().size(), 1u);
    EXPECT_EQ(delegate.trustedCertsForSession().front().second, "fw.example");
    EXPECT_TRUE(delegate.isTrusted(*one, "fw.example"));
    EXPECT_FALSE(delegate.isTrusted(*one, "other.example"));

    // Challenges: a chain that does not decode is cancelled, other methods go to default handling.
    using Disposition = platform::URLSessionAuthChallengeDisposition;
    auto session = platform::URLSession::create(platform::URLSessionConfiguration::ephemeral());
    // Never started; it only serves as an argument for the delegate's method.
    auto task = session->dataTask(*platform::URL::parse("https://fw.example/"));
    auto answerOf = [&](platform::URLAuthenticationChallenge challenge) {
        // Stays empty if the handler is not called. The handler writes to this local by reference,
        // so it has to run before didReceiveChallenge returns.
        std::optional<Disposition> got;
        delegate.didReceiveChallenge(*session, *task, challenge,
                                     [&](Disposition d, std::optional<platform::URLCredential>) { got = d; });
        return got;
    };
    platform::URLAuthenticationChallenge challenge;
    challenge.protectionSpace.host = "fw.example";
    challenge.protectionSpace.authenticationMethod = "NSURLAuthenticationMethodHTTPBasic";
    EXPECT_EQ(answerOf(challenge), Disposition::performDefaultHandling);
    challenge.protectionSpace.authenticationMethod = platform::URLAuthenticationMethodServerTrust;
    auto trust = std::make_shared<platform::URLServerTrust>();
    trust->host = "fw.example";
    trust->certificates = {{0x30, 0x01, 0x02}};
    // The challenge shares this object, so the later changes to trust->certificates reach it
    // without setting it again.
    challenge.protectionSpace.serverTrust = trust;
    EXPECT_EQ(answerOf(challenge), Disposition::cancelAuthenticationChallenge);
    // An empty chain is cancelled just like one that does not decode.
    trust->certificates.clear();
    EXPECT_EQ(answerOf(challenge), Disposition::cancelAuthenticationChallenge);
    const auto der = one->derChain();
    ASSERT_FALSE(der.empty());
    trust->certificates = {std::vector<std::uint8_t>(der.front().begin(), der.front().end())};
    // The delegate's answer is still false, so the credential can come only from the certificate
    // accepted earlier for fw.example.
    EXPECT_EQ(answerOf(challenge), Disposition::useCredential);
}

} // namespace
