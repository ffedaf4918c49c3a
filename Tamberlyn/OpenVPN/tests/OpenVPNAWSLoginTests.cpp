/*
 * Takes connections through the AWS web login and checks the page opened, the lines sent to
 * OpenVPN, the log and the disconnects. A test hands the connection a challenge as a management
 * line, which leaves its state id in awsSAMLChallengeInstance when the page is acceptable. The
 * SAML response given afterwards is joined with that id into the password and uses the challenge
 * up. A bad page, a response without a challenge and a response that is too long each end in a
 * manual disconnect.
 */
#include "OpenVPNCredentialFixture.hpp"
#include "RecordedWebLogins.hpp"

using namespace openvpntest;

namespace {

const std::string needAuth = ">PASSWORD:Need 'Auth' username/password";
const std::string aws = "#tamberlyn web-authentication-custom aws\n";

// The AWS steps run for real.
class AWSConnection : public CredentialConnection {
public:
    using CredentialConnection::CredentialConnection;
    // Calls OpenVPNGUIConnection directly, passing over CredentialConnection in between, so the
    // production steps run.
    void processAWSChallenge(const std::string& stateId, const std::string& url) override
    {
        OpenVPNGUIConnection::processAWSChallenge(stateId, url);
    }
};

class AWSLoginTest : public CredentialTest {
protected:
    // The aws line comes first in all configurations made here, so a test passes just the lines it
    // varies.
    std::shared_ptr<AWSConnection> awsAttempt(const std::string& lines = "") { return attempt<AWSConnection>(aws + lines); }
    // The state id is st-1, which the tests look for later in awsSAMLChallengeInstance and in the
    // password. The page's address comes last and has colons of its own, so it can't be cut at
    // them.
    static std::string challenge(const std::string& url) { return ">PASSWORD:Verification Failed: 'Auth' ['CRV1:R:st-1:Ti9B:" + url + "']"; }
    void answer(const std::shared_ptr<AWSConnection>& connection, const std::string& response)
    {
        // The response is settled before returning, so callers can check its outcome at once.
        connection->processAWSSAMLResponse(response);
        settle(connection);
    }
};

TEST_F(AWSLoginTest, TheChallengeOpensTheIdentityProvidersPageByTheConfiguredMethod)
{
    struct Case {
        std::string configuration;
        std::string login;
    };
    const std::string url = "https://idp.example/saml?x=1";
    // Between the bars, the third field follows the method line and the fifth the ephemeral line;
    // with neither line, as in the first case, they are auto and ephemeral.
    const std::vector<Case> cases{
        {"", "1:" + url + "|aws|auto|shown|ephemeral|-|-"},
        {"#tamberlyn web-authentication-method internal\n", "1:" + url + "|aws|internal|shown|ephemeral|-|-"},
        {"#tamberlyn web-authentication-method external\n#tamberlyn web-authentication-ephemeral false\n",
         "1:" + url + "|aws|external|shown|kept|-|-"},
        // Anything but the two methods asks; anything but "false" is private.
        {"#tamberlyn web-authentication-method embedded\n#tamberlyn web-authentication-ephemeral no\n",
         "1:" + url + "|aws|auto|shown|ephemeral|-|-"},
    };
    for (const auto& c : cases) {
        // A new recorder for each case keeps the logins of earlier cases out of events().
        RecordedLogins logins;
        auto connection = awsAttempt(c.configuration);
        handle(connection, {challenge(url)});
        EXPECT_EQ(logins.events(), std::vector<std::string>{c.login}) << c.configuration;
        connection->onLockQueue([&] { EXPECT_EQ(connection->awsSAMLChallengeInstance, "st-1"); });
        EXPECT_EQ(logLines(*connection, LogLevel::info).back(),
                  "Web Auth authentication request received from server. Attempting to load URL...");
        EXPECT_TRUE(connection->events("disconnect:").empty());
    }
}

TEST_F(AWSLoginTest, AChallengeWithoutAnHTTPSPageDisconnects)
{
    // Plain http, an address without a scheme and another scheme are refused alike: no login
    // opens, and no challenge is kept for a later response to answer.
    for (const std::string url : {"http://idp.example/saml", "idp.example", "ftp://idp.example/saml"}) {
        RecordedLogins logins;
        auto connection = awsAttempt();
        handle(connection, {challenge(url)});
        EXPECT_TRUE(logins.events().empty()) << url;
        EXPECT_EQ(logLines(*connection, LogLevel::error),
                  std::vector<std::string>{"Error: Invalid URL in information request received from server."});
        EXPECT_EQ(connection->events("disconnect:"), std::vector<std::string>{"disconnect:manual:Web Auth URL Error"});
        connection->onLockQueue([&] { EXPECT_FALSE(connection->awsSAMLChallengeInstance); });
    }
}

TEST_F(AWSLoginTest, TheSAMLResponseAnswersTheChallengeOnce)
{
    RecordedLogins logins;
    auto connection = awsAttempt();
    handle(connection, {needAuth, challenge("https://idp.example/saml")});
    // Lines sent before this point don't count in the sentLines checks below.
    mark();
    // OpenVPN asks again while the login runs: nothing is sent until the response comes.
    handle(connection, {needAuth});
    EXPECT_TRUE(sentLines().empty());
    answer(connection, "PHNhbWw+PC9zYW1sPg==");
    handle(connection, {">SUCCESS: 'Auth' username entered, but not yet verified"});
    // The username comes first, then the password: the stored id st-1 between double colons,
    // followed by the response unchanged.
    EXPECT_EQ(sentLines(), (std::vector<std::string>{"username \"Auth\" \"N/A\"\n",
                                                     "password \"Auth\" \"CRV1::st-1::PHNhbWw+PC9zYW1sPg==\"\n"}));
    // Sending the response clears the challenge, which is why the second answer below is an error
    // and disconnects.
    connection->onLockQueue([&] { EXPECT_FALSE(connection->awsSAMLChallengeInstance); });
    // A second response has no challenge left.
    answer(connection, "again");
    EXPECT_EQ(logLines(*connection, LogLevel::error),
              std::vector<std::string>{"AWS Client VPN SAML response could not be sent due to missing challenge"});
    EXPECT_EQ(connection->events("disconnect:"), std::vector<std::string>{"disconnect:manual:Web Auth URL Error"});
}

TEST_F(AWSLoginTest, AResponseTooLongForAManagementParameterDisconnectsInsteadOfHanging)
{
    RecordedLogins logins;
    auto connection = awsAttempt();
    handle(connection, {needAuth, challenge("https://idp.example/saml")});
    // The password around the response.
    const std::size_t fits = OpenVPNGUIConnection::managementParameterLimit - std::string("CRV1::st-1::").size();
    // The limit applies to the whole password, so the 12 characters of "CRV1::st-1::" are taken
    // off first. One character more than fits disconnects; exactly fits is sent whole below.
    answer(connection, std::string(fits + 1, 'A'));
    EXPECT_EQ(logLines(*connection, LogLevel::error),
              std::vector<std::string>{"Error: The AWS Client VPN SAML response is too long for OpenVPN's management interface."});
    EXPECT_EQ(connection->events("disconnect:"), std::vector<std::string>{"disconnect:manual:Web Auth URL Error"});

    // The first connection has been told to disconnect, so the fitting length gets a new one.
    auto fitting = awsAttempt();
    handle(fitting, {needAuth, challenge("https://idp.example/saml")});
    mark();
    answer(fitting, std::string(fits, 'A'));
    handle(fitting, {needAuth, ">SUCCESS: 'Auth' username entered, but not yet verified"});
    EXPECT_TRUE(fitting->events("disconnect:").empty());
    const auto sent = sentLines();
    // Stops the test here if nothing was sent, since back() on an empty vector is undefined.
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), "password \"Auth\" \"CRV1::st-1::" + std::string(fits, 'A') + "\"\n");
}

} // namespace
