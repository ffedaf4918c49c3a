// Answers OpenVPN's management interface cannot take (a parameter over 256 bytes once its
// escapes are undone) are never sent: the attempt ends at once with a log line and an alert
// naming the limit. ERROR replies that leave OpenVPN waiting for an answer end it too.
#include "OpenVPNCredentialFixture.hpp"

using namespace openvpntest;

namespace {

const std::string confirmAuth = ">SUCCESS: 'Auth' username entered, but not yet verified";

// Fills a parameter to `length` bytes after `prefix`.
std::string filled(std::size_t length, const std::string& prefix = "", char fill = 'a')
{
    return prefix + std::string(length - prefix.size(), fill);
}

class AnswerLimitTest : public CredentialTest {
protected:
    // The alerts come from a background queue.
    std::vector<std::string> alertsAfterSettling(const std::shared_ptr<CredentialConnection>& connection, bool expected)
    {
        if (expected) EXPECT_TRUE(waitUntil([&] { return !connection->events("alert:").empty(); }));
        settle(connection);
        return connection->events("alert:");
    }
};

TEST_F(AnswerLimitTest, EachAnswerFitsAtTheLimitAndIsRefusedOneByteOver)
{
    struct Case {
        std::string name;
        std::function<void(CredentialConnection&, std::size_t)> answer;
        std::string what;
        std::string reason = "Answer Too Long";
    };
    const std::string crv1 = "CRV1::st-1::";
    const std::vector<Case> cases{
        {"user name", [](auto& c, std::size_t n) { c.sendUsername(filled(n), "pw", "Auth"); }, "user name"},
        {"password of a login", [](auto& c, std::size_t n) { c.sendUsername("joe", filled(n), "Auth"); }, "password"},
        // Quotes and backslashes travel escaped but count once; line ends are dropped.
        {"escaped password", [](auto& c, std::size_t n) { c.sendPassword(filled(n + 2, "\"\\\n\r"), "Private Key"); },
         "password"},
        {"string answer", [](auto& c, std::size_t n) { c.sendNeedString(filled(n), "pkcs11-id-request"); }, "answer"},
        {"dynamic challenge answer",
         [&](auto& c, std::size_t n) { c.sendDynamicChallengeResponse("joe", filled(n - crv1.size()), "st-1"); },
         "challenge answer"},
        {"security key's answer",
         [&](auto& c, std::size_t n) {
             c.securityKeyStateId = "st-1";
             c.sendDynamicChallengeResponse("joe", filled(n - crv1.size()), "st-1");
         },
         "security key's answer", "FIDO Error"},
        // cr-response carries the answer in base64: 192 bytes make 256.
        {"challenge text answer",
         [](auto& c, std::size_t n) { c.sendChallengeTextResponse(filled(n == 256 ? 192 : 193)); }, "challenge answer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fits = attempt();
        fits->openLoginRequest = "Auth";
        fits->onLockQueue([&] { c.answer(*fits, OpenVPNGUIConnection::managementParameterLimit); });
        handle(fits, {confirmAuth});
        EXPECT_FALSE(sentLines().empty());
        EXPECT_TRUE(fits->events("disconnect:").empty());
        EXPECT_TRUE(alertsAfterSettling(fits, false).empty());

        auto over = attempt();
        over->openLoginRequest = "Auth";
        over->onLockQueue([&] { c.answer(*over, OpenVPNGUIConnection::managementParameterLimit + 1); });
        handle(over, {confirmAuth});
        // Only the end of the attempt reaches OpenVPN.
        EXPECT_EQ(sentLines(), std::vector<std::string>{"signal SIGTERM\n"});
        EXPECT_EQ(over->events("disconnect:"), std::vector<std::string>{"disconnect:manual:" + c.reason});
        const std::string prefix = c.reason == "FIDO Error" ? "FIDO Error: " : "Error: ";
        EXPECT_EQ(logLines(*over, LogLevel::error),
                  std::vector<std::string>{prefix + "The " + c.what +
                                           " is longer than the 256 bytes that OpenVPN's management interface takes, "
                                           "so it cannot be sent."});
        const auto alerts = alertsAfterSettling(over, true);
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_NE(alerts[0].find("The " + c.what + " for the connection"), std::string::npos) << alerts[0];
        EXPECT_NE(alerts[0].find("256 bytes"), std::string::npos) << alerts[0];
    }
}

// The static challenge's answer counts as OpenVPN gets it: packed with the password in the
// SCRV1 form, "SCRV1:cHc=:" (11 bytes for "pw") and the answer in base64.
TEST_F(AnswerLimitTest, TheStaticChallengeIsMeasuredPacked)
{
    auto connection = attempt();
    // 180 answer bytes give 240 in base64: with "SCRV1:cHc=:" (11) the password is 251.
    connection->onLockQueue([&] { connection->sendStaticChallengeResponse("joe", "pw", "Auth", std::string(180, 'x')); });
    handle(connection, {confirmAuth});
    EXPECT_EQ(sentLines().size(), 2u);
    auto refused = attempt();
    // 192 answer bytes give 256: 267 with the prefix.
    refused->onLockQueue([&] { refused->sendStaticChallengeResponse("joe", "pw", "Auth", std::string(192, 'x')); });
    handle(refused, {confirmAuth});
    EXPECT_EQ(sentLines(), std::vector<std::string>{"signal SIGTERM\n"});
    EXPECT_EQ(refused->events("disconnect:"), std::vector<std::string>{"disconnect:manual:Answer Too Long"});
}

TEST_F(AnswerLimitTest, ErrorRepliesToAnswersEndTheAttemptWhenOpenVPNWouldWaitOn)
{
    struct Case {
        std::string reply;
        std::optional<std::string> reason;
        std::string logged;
    };
    const std::string secret(257, 's');
    const std::vector<Case> cases{
        // The refused parameter (a secret, perhaps) stays out of the log and the alert.
        {"ERROR: Options error: Parameter at TCP:0 is too long (256 chars max): " + secret, "Answer Too Long",
         "Error: OpenVPN refused an answer: Options error: Parameter at TCP:0 is too long (256 chars max)"},
        {"ERROR: password of type 'Auth' entered, but we need one of type 'Private Key'", "Answer Refused",
         "Error: OpenVPN refused an answer: password of type 'Auth' entered, but we need one of type 'Private Key'"},
        {"ERROR: cr-response command failed", "Answer Refused", "Error: OpenVPN refused an answer: cr-response command failed"},
        // OpenVPN is not waiting for that answer: told, nothing ended.
        {"ERROR: no password is currently needed at this time", std::nullopt,
         "Error: OpenVPN refused an answer: no password is currently needed at this time"},
        {"ERROR: unknown command, enter 'help' for more options", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        auto connection = attempt();
        handle(connection, {c.reply});
        EXPECT_EQ(logLines(*connection, LogLevel::error),
                  c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged});
        EXPECT_EQ(connection->events("disconnect:"),
                  c.reason ? std::vector<std::string>{"disconnect:manual:" + *c.reason} : std::vector<std::string>{});
        const auto alerts = alertsAfterSettling(connection, c.reason.has_value());
        EXPECT_EQ(alerts.size(), c.reason ? 1u : 0u);
        for (const auto& alert : alerts) EXPECT_EQ(alert.find(secret), std::string::npos);
    }
}

TEST_F(AnswerLimitTest, ARemoteNameTooLongForTheInterfaceIsNotWritten)
{
    const std::string host = std::string(250, 'h') + ".example";
    auto connection = attempt();
    connection->everyHostReachable = true;
    // A reconnect's endpoint goes back to its name.
    connection->endpoint = std::make_shared<VPNGUIConnection::Endpoint>(host, "udp", 1194);
    connection->processManagementMessage(">REMOTE:192.0.2.1,1194,udp");
    EXPECT_EQ(connection->endpoint ? connection->endpoint->server : "", "192.0.2.1");
    for (const auto& sent : sentLines()) EXPECT_EQ(sent.find(host), std::string::npos) << sent;
    EXPECT_EQ(logLines(*connection, LogLevel::error),
              std::vector<std::string>{
                  "Refusing a remote server name longer than the 256 bytes that OpenVPN's management interface takes."});
}

} // namespace
