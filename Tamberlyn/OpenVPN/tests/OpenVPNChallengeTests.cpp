/*
 * Drives static and dynamic challenges from OpenVPN's management lines to the lines sent back. A
 * request or a failed verification is fed in with `handle`, the prompt it leads to is recorded as
 * an action, and the tests then give the user's answer themselves. An answer goes out in two
 * steps: the username when OpenVPN asks, and the password, with the answer packed into it, once
 * the username is confirmed. A dynamic challenge stays pending across OpenVPN's restart until a
 * login request arrives, and holds ordinary logins back until then.
 */
#include "OpenVPNCredentialFixture.hpp"

using namespace openvpntest;

namespace {

// The password line waits for this reply; without it the username is the last line sent.
const std::string confirmAuth = ">SUCCESS: 'Auth' username entered, but not yet verified";
// "joe" in base64.
const std::string crv1 = ">PASSWORD:Verification Failed: 'Auth' ['CRV1:";
// {"version":"U2F_V2","challenge":"q83vEjRWeJA","appId":"https://fido.example/app"}
const std::string u2fRequest =
    "eyJ2ZXJzaW9uIjoiVTJGX1YyIiwiY2hhbGxlbmdlIjoicTgzdkVqUldlSkEiLCJhcHBJZCI6Imh0dHBzOi8vZmlkby5leGFtcGxlL2FwcCJ9";
// The same with "keyHandles":["AAEC"], as a sign request needs.
const std::string u2fSignRequest =
    "eyJ2ZXJzaW9uIjoiVTJGX1YyIiwiY2hhbGxlbmdlIjoicTgzdkVqUldlSkEiLCJhcHBJZCI6Imh0dHBzOi8vZmlkby5leGFtcGxlL2FwcCIsImtleUhhbmRsZXMiOlsiQUFFQyJdfQ==";
// A plain request, with no static challenge attached.
const std::string needAuth = ">PASSWORD:Need 'Auth' username/password";

// Follows one static challenge from request to packed password, then a second login without one.
TEST_F(CredentialTest, AStaticChallengeAsksOnceAndPacksTheAnswerIntoThePassword)
{
    auto connection = attempt();
    connection->login = {"joe", "pass"};
    // "SC:1," asks for a visible answer, as the recorded "shown" tells; "SC:0," gives "hidden".
    // The text runs to the end of the line, so its own commas remain.
    handle(connection, {">PASSWORD:Need 'Auth' username/password SC:1,Enter the code, then, OK"});
    // The username line waits for the answer.
    EXPECT_TRUE(sentLines().empty());
    EXPECT_EQ(actions(*connection),
              (std::vector<std::string>{"staticChallenge:Auth|Enter the code, then, OK|joe|pass|shown"}));
    // The mark for this login is used up by the prompt, so a later request without "SC:" is not
    // taken for a challenge. It is read on the lock queue, where the connection keeps its state.
    connection->onLockQueue([&] { EXPECT_TRUE(connection->authRefsWithStaticChallenge->empty()); });

    connection->processingChallenge = true;
    connection->staticChallengeAnswered("joe", "pass", "Auth", "987");
    handle(connection, {confirmAuth});
    // Password and answer are encoded separately: "pass" gives cGFzcw== and "987" gives OTg3.
    EXPECT_EQ(sentLines(), (std::vector<std::string>{"username \"Auth\" \"joe\"\n",
                                                     "password \"Auth\" \"SCRV1:cGFzcw==:OTg3\"\n"}));
    // An unset value counts as true here, so the flag must have been explicitly cleared.
    connection->onLockQueue([&] { EXPECT_FALSE(connection->processingChallenge.value_or(true)); });

    // The next login of the attempt asks again only when OpenVPN asks again.
    connection->clearEvents();
    // From here sentLines no longer returns the earlier login's lines.
    mark();
    handle(connection, {">PASSWORD:Need 'Auth' username/password"});
    EXPECT_EQ(sentLines(), (std::vector<std::string>{"username \"Auth\" \"joe\"\n"}));
}

// Two other sources: the question may come from the configuration instead of the request, and the
// answer may be there before it is asked for.
TEST_F(CredentialTest, TheStaticChallengeOfTheConfigurationAndASuppliedAnswer)
{
    // The "password" form of the command hides what is typed.
    auto configured = attempt("#tamberlyn static-challenge-password \"Your PIN\"\n");
    configured->login = {"joe", "pass"};
    handle(configured, {">PASSWORD:Need 'Auth' username/password"});
    EXPECT_EQ(actions(*configured), (std::vector<std::string>{"staticChallenge:Auth|Your PIN|joe|pass|hidden"}));

    // A supplied answer is taken once, without a prompt.
    auto supplied = attempt();
    supplied->login = {"joe", "pass"};
    // "111" is MTEx in base64, as seen in the password line below.
    supplied->prefilledChallenge = "111";
    handle(supplied, {">PASSWORD:Need 'Auth' username/password SC:0,Code", confirmAuth});
    EXPECT_EQ(sentLines(), (std::vector<std::string>{"username \"Auth\" \"joe\"\n",
                                                     "password \"Auth\" \"SCRV1:cGFzcw==:MTEx\"\n"}));
    // Cleared on use, so the same question asked again brings up the prompt instead of repeating a
    // one-time answer.
    EXPECT_FALSE(supplied->prefilledChallenge);
    handle(supplied, {">PASSWORD:Need 'Auth' username/password SC:0,Code"});
    EXPECT_EQ(actions(*supplied), (std::vector<std::string>{"staticChallenge:Auth|Code|joe|pass|hidden"}));
}

TEST_F(CredentialTest, DynamicChallengesByTheirFlags)
{
    // Each case is one challenge line and what must follow: lines sent, prompts, logged errors and
    // disconnects.
    struct Case {
        std::string name;
        std::string configuration;
        std::string line;
        std::optional<std::string> prefilled;
        std::vector<std::string> sent;
        std::vector<std::string> actions;
        std::vector<std::string> errors;
        std::vector<std::string> disconnects;
    };
    // The line holds flags, state id, user name in base64 and text, parted by colons. The text
    // keeps further colons ("Enter: the code"), and the state id is passed on undecoded. R asks
    // for an answer; without it an empty one is sent, "CRV1::st::". For U2F, R means register and
    // its absence authenticate. AWS takes the line before the name is decoded, so "!!" is no error
    // there. After a rejected challenge the next request is an ordinary login.
    const std::vector<Case> cases{
        {"R and E ask the user", "", crv1 + "R,E:c3RhdGU=:am9l:Enter: the code']", std::nullopt, {},
         {"dynamicChallenge:c3RhdGU=|Enter: the code|joe"}, {}, {}},
        {"E alone is answered at once, empty", "", crv1 + "E:st:am9l:Text']", std::nullopt,
         {"username \"Auth\" \"joe\"\n", "password \"Auth\" \"CRV1::st::\"\n"}, {}, {}, {}},
        {"a supplied answer answers R", "", crv1 + "R:st:am9l:Text']", "42",
         {"username \"Auth\" \"joe\"\n", "password \"Auth\" \"CRV1::st::42\"\n"}, {}, {}, {}},
        {"a username that is not base64", "", crv1 + "R:st:am9l*:Text']", std::nullopt, {"signal SIGTERM\n"}, {"managerLogin:Auth"},
         {"Error: Invalid challenge request received from the server"}, {"disconnect:manual:Challenge Error"}},
        {"a username that is not UTF-8", "", crv1 + "R:st:/w==:Text']", std::nullopt, {"signal SIGTERM\n"}, {"managerLogin:Auth"},
         {"Error: Invalid challenge request received from the server"}, {"disconnect:manual:Challenge Error"}},
        {"AWS takes every challenge", "#tamberlyn web-authentication-custom aws\n", crv1 + "U2F,R:st:!!:https://idp']",
         std::nullopt, {}, {"awsChallenge:st|https://idp"}, {}, {}},
        {"U2F with R registers at the endpoint's server", "", crv1 + "U2F,R:st:am9l:" + u2fRequest + "']", std::nullopt, {},
         {"securityKey:st|openvpn://192.0.2.1|https://fido.example/app|openvpn://192.0.2.1|joe|register"}, {}, {}},
        {"U2F alone authenticates at the configured origin", "#tamberlyn U2FURIScheme none\n#tamberlyn FIDOServerOrigin fido.example\n",
         crv1 + "U2F:st:am9l:" + u2fSignRequest + "']", std::nullopt, {},
         {"securityKey:st|fido.example|https://fido.example/app|fido.example|joe|authenticate"}, {}, {}},
        {"U2F with a scheme of its own", "#tamberlyn U2FURIScheme https\n", crv1 + "U2F:st:am9l:" + u2fSignRequest + "']", std::nullopt,
         {}, {"securityKey:st|https://192.0.2.1|https://fido.example/app|https://192.0.2.1|joe|authenticate"}, {}, {}},
        {"a U2F request that does not decode", "", crv1 + "U2F:st:am9l:cmVxdWVzdA==']", std::nullopt, {"signal SIGTERM\n"},
         {"managerLogin:Auth"}, {"FIDO Error: Invalid request received from server"}, {"disconnect:manual:FIDO Error"}},
        {"a CRV1 text that does not match is dropped; the next login is an ordinary one", "",
         ">PASSWORD:Verification Failed: 'Auth' ['CRV1:R']", std::nullopt, {}, {"managerLogin:Auth"}, {}, {}},
    };
    for (const auto& c : cases) {
        auto connection = attempt(c.configuration);
        connection->endpoint = std::make_shared<VPNGUIConnection::Endpoint>("192.0.2.1", "udp", 1194);
        connection->prefilledChallenge = c.prefilled;
        // OpenVPN restarts after the challenge and asks again.
        handle(connection, {c.line, needAuth, confirmAuth});
        EXPECT_EQ(sentLines(), c.sent) << c.name;
        EXPECT_EQ(actions(*connection), c.actions) << c.name;
        EXPECT_EQ(logLines(*connection, LogLevel::error), c.errors) << c.name;
        EXPECT_EQ(connection->events("disconnect:"), c.disconnects) << c.name;
    }
}

// Here the request comes before the answer, so the answer can be sent at once.
TEST_F(CredentialTest, AChallengeThatNeedsTheUserHoldsOtherLoginsBack)
{
    auto connection = attempt();
    // A stored login that could answer the request; nothing sent shows that the open challenge has
    // precedence.
    connection->login = {"me", "pw"};
    handle(connection, {crv1 + "R,E:st:am9l:Code?']", ">PASSWORD:Need 'Auth' username/password"});
    EXPECT_TRUE(sentLines().empty());
    connection->challengeAnswered("joe", "7 7", "st");
    handle(connection, {confirmAuth});
    EXPECT_EQ(sentLines(), (std::vector<std::string>{"username \"Auth\" \"joe\"\n", "password \"Auth\" \"CRV1::st::7 7\"\n"}));
}

// OpenVPN takes a username only while it asks for one: an answer typed while it restarts after
// the challenge waits for its request, whose arrival it answers.
TEST_F(CredentialTest, ADynamicAnswerWaitsForOpenVPNsNextRequest)
{
    // The reverse order of the test above: the answer comes first and has to be kept.
    auto connection = attempt();
    connection->login = {"me", "pw"};
    handle(connection, {crv1 + "R,E:st:am9l:Code?']"});
    connection->challengeAnswered("joe", "55", "st");
    settle(connection);
    EXPECT_TRUE(sentLines().empty());
    handle(connection, {needAuth, confirmAuth});
    EXPECT_EQ(sentLines(), (std::vector<std::string>{"username \"Auth\" \"joe\"\n", "password \"Auth\" \"CRV1::st::55\"\n"}));
    // Answered, the challenge no longer holds later logins back.
    mark();
    // The stored login "me" is used again, which shows the kept answer was spent on one request.
    handle(connection, {needAuth});
    EXPECT_EQ(sentLines(), (std::vector<std::string>{"username \"Auth\" \"me\"\n"}));
}

// Answers to string prompts go out without waiting for a request: "otp" travels as b3Rw, its
// base64, and a cancelled prompt ends the attempt with the given text as the reason.
TEST_F(CredentialTest, TheStringPromptsAnswersReachTheirLines)
{
    auto connection = attempt();
    connection->stringRequestAnswered("value", "request-name");
    connection->infoChallengeAnswered("otp");
    connection->stringRequestCancelled("String Request Cancel");
    settle(connection);
    EXPECT_EQ(sentLines(), (std::vector<std::string>{"needstr \"request-name\" \"value\"\n", "cr-response b3Rw\n",
                                                     "signal SIGTERM\n"}));
    EXPECT_EQ(connection->events("disconnect:"), (std::vector<std::string>{"disconnect:manual:String Request Cancel"}));
}

} // namespace
