/*
 * Feeds management messages to a connection and compares two results: the exact lines written to
 * the fake helper and the events left by the recorders. Answers are tested first, then login and
 * pass phrase requests, then refusals and repeated requests, and last what reaches the log. The
 * larger sets are tables of cases, each with a fresh connection. A username and its password are
 * written in two steps, the password being held under its reference until a confirmation line
 * arrives, so a test that leaves out the confirmation sees the username alone. Connection state
 * that lockQueue owns is mostly read through onLockQueue.
 */
#include "OpenVPNCredentialFixture.hpp"

#include "platform/ui/Application.hpp"
#include "platform/ui/HeadlessWindowHost.hpp"
#include "platform/ui/SecureTextField.hpp"

#include <future>

using namespace openvpntest;

namespace {

// The reference in single quotes selects which held password is released. The wording after it can
// differ: the HTTP Proxy case below confirms with a shorter text.
const std::string confirmAuth = ">SUCCESS: 'Auth' username entered, but not yet verified";

// Every line that the answers write, exactly as OpenVPN reads it; a password follows only
// OpenVPN's confirmation of the username.
TEST_F(CredentialTest, EveryAnswerWritesOpenVPNsExactLine)
{
    // The answer runs first, then the confirmations are handled in order, and lines is the
    // complete expected output, so an extra line fails the case as a missing one does.
    struct Case {
        std::string name;
        std::string configuration;
        std::function<void(CredentialConnection&)> answer;
        std::vector<std::string> confirmations;
        std::vector<std::string> lines;
    };
    // Quotes and backslashes gain a backslash and line breaks are removed, so a value cannot end
    // its line early: jo"e followed by a newline is written as jo\"e. SCRV1 carries the password
    // and the answer each in Base64, pass and 123456 becoming cGFzcw== and MTIzNDU2, and an empty
    // answer leaves nothing after the last colon. The joined form is plain text, pass123456, or
    // pa"ss,12 with a comma as separator, and is escaped afterwards. Challenge text is encoded
    // from its UTF-8 bytes.
    const std::vector<Case> cases{
        {"login: username first, the escaped password after the confirmation", "",
         [](auto& c) { c.sendUsername("jo\"e\n", "pa\\ss\"w\r\nd", "Auth"); }, {confirmAuth},
         {"username \"Auth\" \"jo\\\"e\"\n", "password \"Auth\" \"pa\\\\ss\\\"wd\"\n"}},
        {"login without a confirmation sends no password", "",
         [](auto& c) { c.sendUsername("joe", "secret", "Auth"); }, {},
         {"username \"Auth\" \"joe\"\n"}},
        {"the reference is written as received", "",
         [](auto& c) { c.sendUsername("u", "p", "HTTP Proxy"); }, {">SUCCESS: 'HTTP Proxy' username entered"},
         {"username \"HTTP Proxy\" \"u\"\n", "password \"HTTP Proxy\" \"p\"\n"}},
        {"password alone", "", [](auto& c) { c.sendPassword("a\"b\\c\n", "Private Key"); }, {},
         {"password \"Private Key\" \"a\\\"b\\\\c\"\n"}},
        {"needstr", "", [](auto& c) { c.sendNeedString("pkcs11:id=%41\"x", "pkcs11-id-request"); }, {},
         {"needstr \"pkcs11-id-request\" \"pkcs11:id=%41\\\"x\"\n"}},
        {"needok ok", "", [](auto& c) { c.sendNeedOK(true, "token-insertion-request"); }, {},
         {"needok \"token-insertion-request\" \"ok\"\n"}},
        {"needok cancel", "", [](auto& c) { c.sendNeedOK(false, "token-insertion-request"); }, {},
         {"needok \"token-insertion-request\" \"cancel\"\n"}},
        {"static challenge packed as SCRV1", "",
         [](auto& c) { c.sendStaticChallengeResponse("joe", "pass", "Auth", "123456"); }, {confirmAuth},
         {"username \"Auth\" \"joe\"\n", "password \"Auth\" \"SCRV1:cGFzcw==:MTIzNDU2\"\n"}},
        {"static challenge with an empty answer", "",
         [](auto& c) { c.sendStaticChallengeResponse("joe", "pass", "Auth", ""); }, {confirmAuth},
         {"username \"Auth\" \"joe\"\n", "password \"Auth\" \"SCRV1:cGFzcw==:\"\n"}},
        {"static challenge joined", "#tamberlyn static-challenge-password \"Code\"\n",
         [](auto& c) { c.sendStaticChallengeResponse("joe", "pass", "Auth", "123456"); }, {confirmAuth},
         {"username \"Auth\" \"joe\"\n", "password \"Auth\" \"pass123456\"\n"}},
        {"static challenge joined by the second parameter", "#tamberlyn static-challenge-password \"Code\" \",\"\n",
         [](auto& c) { c.sendStaticChallengeResponse("joe", "pa\"ss", "Auth", "12"); }, {confirmAuth},
         {"username \"Auth\" \"joe\"\n", "password \"Auth\" \"pa\\\"ss,12\"\n"}},
        {"dynamic challenge as CRV1 under Auth", "",
         [](auto& c) {
             // The dynamic answer takes no reference argument, so the open login request has to be
             // set first to supply the "Auth" that both lines are written under.
             c.openLoginRequest = "Auth";
             c.sendDynamicChallengeResponse("jo\"e", "4711", "c2Vzc2lvbg");
         },
         {confirmAuth},
         {"username \"Auth\" \"jo\\\"e\"\n", "password \"Auth\" \"CRV1::c2Vzc2lvbg::4711\"\n"}},
        {"challenge text", "", [](auto& c) { c.sendChallengeTextResponse("héllo"); }, {},
         {"cr-response aMOpbGxv\n"}},
        {"empty challenge text", "", [](auto& c) { c.sendChallengeTextResponse(""); }, {}, {"cr-response \n"}},
    };
    // A new attempt for each case gives it its own configuration and held passwords, and moves the
    // mark past the lines of the case before.
    for (const auto& c : cases) {
        auto connection = attempt(c.configuration);
        // The answer is called on lockQueue itself, so its lines are written there before any
        // confirmation is queued.
        connection->onLockQueue([&] { c.answer(*connection); });
        handle(connection, c.confirmations);
        EXPECT_EQ(sentLines(), c.lines) << c.name;
        // After a confirmation no password may still be held. Cases without one are exempt,
        // because the unconfirmed login rightly leaves its password waiting.
        EXPECT_TRUE(connection->authRefPassword->empty() || c.confirmations.empty()) << c.name;
    }
}

// A prompt answers on the main thread while lockQueue may be waiting for the main thread: the
// answer must not wait for lockQueue, and it is written there, in order.
TEST_F(CredentialTest, APromptsAnswerQueuesBehindLockQueueWithoutWaitingForIt)
{
    auto connection = attempt();
    std::promise<void> release;
    // A shared future can be copied into the queued task, which then waits on its own copy.
    auto released = release.get_future().share();
    std::atomic<bool> blocked{false};
    connection->lockQueue->async([&blocked, released] {
        blocked = true;
        released.wait();
    });
    // Without this wait the answers could reach lockQueue before the blocking task has started,
    // and the check for silence would prove nothing.
    ASSERT_TRUE(waitUntil([&] { return blocked.load(); }));
    // Called from the test's own thread. If either call waited for lockQueue, the test would hang
    // here, because the queue is released only further down.
    connection->sendUsername("joe", "secret", "Auth");
    connection->sendNeedOK(true, "confirm");
    // Nothing may be written while lockQueue is held; a line here would mean an answer was written
    // from the calling thread.
    EXPECT_TRUE(sentLines().empty());
    release.set_value();
    settle(connection);
    // The order of the calls is kept. The password line is absent because no confirmation was
    // handled.
    EXPECT_EQ(sentLines(), (std::vector<std::string>{"username \"Auth\" \"joe\"\n", "needok \"confirm\" \"ok\"\n"}));
    // The secret is held under its reference, ready for the confirmation.
    connection->onLockQueue([&] { EXPECT_EQ(connection->authRefPassword->at("Auth"), "secret"); });
}

// One row of a request table: setUp, which may be null, prepares the connection, lines are then
// handled in order, and sent and actions are the complete expected results. An empty list
// therefore asserts that nothing was written or recorded.
struct RequestCase {
    std::string name;
    std::string configuration;
    std::function<void(CredentialConnection&)> setUp;
    std::vector<std::string> lines;
    std::vector<std::string> sent;
    std::vector<std::string> actions;
};

// Being outside the fixture class, this function cannot reach its protected helpers, so the tests
// pass them in as callables.
void runRequestCases(CredentialTest& test, const std::vector<RequestCase>& cases,
                     const std::function<std::shared_ptr<CredentialConnection>(const std::string&)>& attempt,
                     const std::function<void(const std::shared_ptr<CredentialConnection>&, const std::vector<std::string>&)>& handle,
                     const std::function<std::vector<std::string>()>& sent)
{
    for (const auto& c : cases) {
        auto connection = attempt(c.configuration);
        // This runs after the attempt has cleared the events and set the mark, so anything setUp
        // itself wrote or recorded would count towards the result.
        if (c.setUp) c.setUp(*connection);
        handle(connection, c.lines);
        EXPECT_EQ(sent(), c.sent) << c.name;
        std::vector<std::string> actions;
        // Unlike actions(), this keeps disconnect events, so a case that disconnects unexpectedly
        // fails.
        for (const auto& event : connection->events())
            if (!event.starts_with("state:") && !event.starts_with("management:")) actions.push_back(event);
        EXPECT_EQ(actions, c.actions) << c.name;
    }
    (void)test;
}

// A username and password from the connect request beat a saved login, and a username alone only
// fills the prompt. A saved login answers unless it was just refused, when it fills the prompt
// instead, and with nothing to offer the manager is asked. Proxy requests look up the login of the
// configured host and port first, falling back to port 8080 for HTTP and 1080 for SOCKS when the
// port is missing; an HTTP port of "abc" counts as missing.
TEST_F(CredentialTest, LoginRequestsAreAnsweredFromTheFirstSourceThatHasOne)
{
    const std::string authRequest = ">PASSWORD:Need 'Auth' username/password";
    const std::string httpRequest = ">PASSWORD:Need 'HTTP Proxy' username/password";
    const std::string socksRequest = ">PASSWORD:Need 'SOCKS Proxy' username/password";
    const Keychain::Login saved{"me", "pw"};
    // No row includes a confirmation, so a login shows only its username line, while a pass phrase
    // has no username step and is written at once. In the first AWS row the request names 'Other'
    // and the answer still goes out under "Auth". A running challenge silences login requests but
    // not the private key's, and a reference without quotes gets no answer at all.
    const std::vector<RequestCase> cases{
        {"no keychain, nothing supplied: the manager asks", "", [](auto& c) { c.keychain = false; c.login = {"me", "pw"}; },
         {authRequest}, {}, {"managerLogin:Auth"}},
        {"a saved login answers at once", "", [&](auto& c) { c.login = saved; }, {authRequest},
         {"username \"Auth\" \"me\"\n"}, {}},
        {"a saved login just refused goes to the prompt, filled", "",
         [&](auto& c) { c.login = saved; c.failedKeychainLogin = true; }, {authRequest}, {},
         {"requestLogin:Auth|me|pw"}},
        {"a saved login with an empty username is none", "", [](auto& c) { c.login = {"", "pw"}; }, {authRequest}, {},
         {"managerLogin:Auth"}},
        {"credentials of the connect request win", "",
         [&](auto& c) { c.login = saved; c.prefilledUsername = "given"; c.prefilledPassword = "gpw"; }, {authRequest},
         {"username \"Auth\" \"given\"\n"}, {}},
        {"a supplied username alone is the prompt's", "", [](auto& c) { c.prefilledUsername = "given"; }, {authRequest},
         {}, {"requestLogin:Auth|given|<none>"}},
        {"the Access Server user", "", [](auto& c) { c.openvpnASWebAuthUsername = "as-user"; }, {authRequest},
         {"username \"Auth\" \"as-user\"\n"}, {}},
        {"an HTTP proxy with a host alone uses 8080", "http-proxy proxy.example\n", nullptr, {httpRequest}, {},
         {"proxyLogin:HTTP Proxy|proxy.example:8080", "managerLogin:HTTP Proxy"}},
        {"an HTTP proxy's port", "http-proxy proxy.example 3128\n",
         [](auto& c) { c.proxyLogins["HTTP Proxy|proxy.example:3128"] = {"pu", "pp"}; }, {httpRequest},
         {"username \"HTTP Proxy\" \"pu\"\n"}, {"proxyLogin:HTTP Proxy|proxy.example:3128"}},
        {"an HTTP proxy port that is no number", "http-proxy proxy.example abc\n", nullptr, {httpRequest}, {},
         {"proxyLogin:HTTP Proxy|proxy.example:8080", "managerLogin:HTTP Proxy"}},
        {"a SOCKS proxy with a host alone uses 1080", "socks-proxy socks.example\n", nullptr, {socksRequest}, {},
         {"proxyLogin:SOCKS Proxy|socks.example:1080", "managerLogin:SOCKS Proxy"}},
        {"an HTTP proxy request without http-proxy takes the connection's login", "", [&](auto& c) { c.login = saved; },
         {httpRequest}, {"username \"HTTP Proxy\" \"me\"\n"}, {}},
        {"AWS answers the server's login with its marker", "#tamberlyn web-authentication-custom aws\n", nullptr,
         {">PASSWORD:Need 'Other' username/password"}, {"username \"Auth\" \"N/A\"\n"}, {}},
        {"AWS with a SAML login under way sends nothing", "#tamberlyn web-authentication-custom aws\n",
         [](auto& c) { c.awsSAMLChallengeInstance = "x"; }, {authRequest}, {}, {}},
        {"AWS answers a proxy's request from the proxy's login", "#tamberlyn web-authentication-custom aws\nhttp-proxy p.example 3128\n",
         [](auto& c) { c.proxyLogins["HTTP Proxy|p.example:3128"] = {"pu", "pp"}; }, {httpRequest},
         {"username \"HTTP Proxy\" \"pu\"\n"}, {"proxyLogin:HTTP Proxy|p.example:3128"}},
        {"WatchGuard starts its web login", "#tamberlyn web-authentication-custom watchguard\n", nullptr, {authRequest},
         {}, {"watchguard"}},
        {"while a challenge is answered logins are ignored", "", [&](auto& c) { c.login = saved; c.processingChallenge = true; },
         {authRequest}, {}, {}},
        {"while a challenge is answered the key's pass phrase is still answered", "",
         [](auto& c) { c.processingChallenge = true; }, {">PASSWORD:Need 'Private Key' password"}, {},
         {"passwordPrompt:Private Key"}},
        {"a saved pass phrase answers at once", "", [](auto& c) { c.savedPasswords["Private Key"] = "ph\"rase"; },
         {">PASSWORD:Need 'Private Key' password"}, {"password \"Private Key\" \"ph\\\"rase\"\n"}, {}},
        {"an empty saved pass phrase is none", "", [](auto& c) { c.savedPasswords["Private Key"] = ""; },
         {">PASSWORD:Need 'Private Key' password"}, {}, {"passwordPrompt:Private Key"}},
        {"a token's PIN is a password request of its own reference", "",
         [](auto& c) { c.savedPasswords["Token PIN"] = "1234"; }, {">PASSWORD:Need 'Token PIN' password"},
         {"password \"Token PIN\" \"1234\"\n"}, {}},
        {"keychain support off prompts even with a saved secret", "",
         [](auto& c) { c.keychain = false; c.savedPasswords["Private Key"] = "x"; },
         {">PASSWORD:Need 'Private Key' password"}, {}, {"passwordPrompt:Private Key"}},
        {"a request without a quoted reference is not answered", "", [&](auto& c) { c.login = saved; },
         {">PASSWORD:Need Auth username/password"}, {}, {}},
    };
    // Generic lambdas inside the test may call the protected helpers, and capturing this keeps
    // them on the running fixture.
    runRequestCases(*this, cases, [this](const std::string& lines) { return attempt(lines); },
                    [this](const auto& connection, const auto& lines) { handle(connection, lines); },
                    [this] { return sentLines(); });
}

TEST_F(CredentialTest, AnAutomaticLoginMarksItselfAndItsPasswordWaitsForTheConfirmation)
{
    auto connection = attempt();
    connection->login = {"me", "pw"};
    handle(connection, {">PASSWORD:Need 'Auth' username/password"});
    // Answering from the keychain sets this flag; no prompt was involved.
    EXPECT_TRUE(connection->loginDetailsInKeychain);
    // With the username out and nothing confirmed, the password has to be held, not sent.
    connection->onLockQueue([&] { EXPECT_EQ(connection->authRefPassword->at("Auth"), "pw"); });
    handle(connection, {confirmAuth});
    EXPECT_EQ(sentLines(), (std::vector<std::string>{"username \"Auth\" \"me\"\n", "password \"Auth\" \"pw\"\n"}));
    // Sending the password removes it from the map, so a second confirmation would find nothing
    // left to send.
    connection->onLockQueue([&] { EXPECT_TRUE(connection->authRefPassword->empty()); });

    auto key = attempt();
    key->savedPasswords["Private Key"] = "phrase";
    // Both requests name the same reference, and both are appended to the seen list without
    // removing the duplicate. That list is how a repeated request can be told from a first one.
    handle(key, {">PASSWORD:Need 'Private Key' password", ">PASSWORD:Need 'Private Key' password"});
    key->onLockQueue([&] {
        // An unset flag reads as false and fails, so the keychain answer must have set it.
        EXPECT_TRUE(key->usedKeychainLogin.value_or(false));
        EXPECT_EQ(*key->seenPKCS11Refs, (std::vector<std::string>{"Private Key", "Private Key"}));
    });
}

TEST_F(CredentialTest, AnAuthenticationTokenStandsInForThePasswordOfTheSameLogin)
{
    auto connection = attempt();
    connection->login = {"me", "pw"};
    // The token arrives after a completed login and is kept exactly as received, including the
    // slash and the padding.
    handle(connection, {">PASSWORD:Need 'Auth' username/password", confirmAuth, ">PASSWORD:Auth-Token:tok/en=="});
    connection->onLockQueue([&] { EXPECT_EQ(connection->authenticationToken, "tok/en=="); });
    // Leaves the first login's two lines out of the comparison, so only the token login is
    // checked.
    mark();
    handle(connection, {">PASSWORD:Need 'Auth' username/password", confirmAuth});
    // The username is still the saved one; only the password gives way to the token.
    EXPECT_EQ(sentLines(), (std::vector<std::string>{"username \"Auth\" \"me\"\n", "password \"Auth\" \"tok/en==\"\n"}));

    // A refusal spends the token and does nothing else; the next login is the saved one.
    connection->clearEvents();
    mark();
    // This refusal concerns the token, not the saved password, so it must raise no authFailure and
    // delete nothing. With the token gone the same saved login is tried again, and pw is sent.
    handle(connection, {">PASSWORD:Verification Failed: 'Auth'"});
    connection->onLockQueue([&] { EXPECT_FALSE(connection->authenticationToken); });
    EXPECT_TRUE(actions(*connection).empty());
    handle(connection, {">PASSWORD:Need 'Auth' username/password", confirmAuth});
    EXPECT_EQ(sentLines(), (std::vector<std::string>{"username \"Auth\" \"me\"\n", "password \"Auth\" \"pw\"\n"}));
}

// Refused logins go to the manager, while refused key, token and proxy secrets are deleted under
// their own reference and reported with an alert. The connection writes nothing to the helper in
// any row.
TEST_F(CredentialTest, RefusalsReachTheirHandling)
{
    const std::string refused = ">PASSWORD:Verification Failed: 'Auth'";
    // The reason follows the reference in brackets. After connecting it makes the refusal
    // ignorable, while before connecting it is handled like a plain refusal.
    const std::string expired = ">PASSWORD:Verification Failed: 'Auth' ['SESSION: token expired ']";
    const std::string shortMessage = "alert:Verification Failed|OpenVPN Verification Failed. Please reconnect to try again.";
    // Used when usedKeychainLogin is true, where the user has to be told that the stored details
    // were reset; otherwise the short message is shown.
    const std::string keychainMessage =
        "alert:Verification Failed|OpenVPN Verification Failed using the details in your keyring. Your keyring for "
        "this connection has been reset. Please reconnect to try again.";
    // The two static challenge rows send the refusal twice and expect one authFailure: the first
    // is forgiven because an old one-time answer cannot work again, and the second counts. In the
    // repeated Private Key row the deletion happens both times but the alert only once, giving
    // delete, alert, delete.
    const std::vector<RequestCase> cases{
        {"a refused login goes to the manager", "", nullptr, {refused}, {}, {"authFailure"}},
        {"an expired session before connecting too", "", nullptr, {expired}, {}, {"authFailure"}},
        {"an expired session after connecting is left alone", "", [](auto& c) { c.hasConnected = true; }, {expired}, {}, {}},
        {"the first refusal after connecting with a static challenge is ignored", "static-challenge \"Code\" 1\n",
         [](auto& c) { c.hasConnected = true; }, {refused, refused}, {}, {"authFailure"}},
        {"the same for static-challenge-password", "#tamberlyn static-challenge-password Code\n",
         [](auto& c) { c.hasConnected = true; }, {refused, refused}, {}, {"authFailure"}},
        {"the key's pass phrase: deleted, told", "", nullptr, {">PASSWORD:Verification Failed: 'Private Key'"}, {},
         {"delete:Private Key", shortMessage}},
        {"the keychain's pass phrase: deleted, told so", "", [](auto& c) { c.usedKeychainLogin = true; },
         {">PASSWORD:Verification Failed: 'Private Key'"}, {}, {"delete:Private Key", keychainMessage}},
        {"a token PIN: its own secret is deleted", "", [](auto& c) { c.usedKeychainLogin = true; },
         {">PASSWORD:Verification Failed: 'Token PIN'"}, {}, {"delete:Token PIN", keychainMessage}},
        {"a second refusal in the attempt deletes again and is not told again", "", nullptr,
         {">PASSWORD:Verification Failed: 'Private Key'", ">PASSWORD:Verification Failed: 'Private Key'"}, {},
         {"delete:Private Key", shortMessage, "delete:Private Key"}},
        {"a proxy login: the proxy's is deleted", "http-proxy p.example 3128\n", nullptr,
         {">PASSWORD:Verification Failed: 'HTTP Proxy'"}, {}, {"delete:HTTP Proxy", shortMessage}},
    };
    runRequestCases(*this, cases, [this](const std::string& lines) { return attempt(lines); },
                    [this](const auto& connection, const auto& lines) { handle(connection, lines); },
                    [this] { return sentLines(); });
}

TEST_F(CredentialTest, ARefusedSecretIsNotSentAgainUnasked)
{
    // The token's saved PIN was wrong: after the refusal the next request prompts.
    auto connection = attempt();
    connection->savedPasswords["Token PIN"] = "0000";
    // The saved PIN is sent for the request, then refused, which must delete it.
    handle(connection, {">PASSWORD:Need 'Token PIN' password", ">PASSWORD:Verification Failed: 'Token PIN'"});
    ASSERT_EQ(connection->events("delete:"), (std::vector<std::string>{"delete:Token PIN"}));
    connection->savedPasswords.erase("Token PIN"); // what the deletion did
    // Both the mark and the events are reset so that what follows shows the second request alone.
    mark();
    connection->clearEvents();
    handle(connection, {">PASSWORD:Need 'Token PIN' password"});
    EXPECT_TRUE(sentLines().empty());
    // The repeated request deletes once more, although the entry is already gone, and only then
    // prompts.
    EXPECT_EQ(actions(*connection), (std::vector<std::string>{"delete:Token PIN", "passwordPrompt:Token PIN"}));
    // The error flag from the refusal outlives the new request; the prompt does not reset it.
    connection->onLockQueue([&] { EXPECT_TRUE(connection->processedPrivateKeyError.value_or(false)); });
}

// A token asks for its PIN again, without a refusal, when the one given was wrong.
TEST_F(CredentialTest, ASecretAskedForAgainIsNotTakenFromTheKeychainAgain)
{
    auto connection = attempt();
    connection->savedPasswords["lab token"] = "0000";
    // No refusal comes between the two requests; the repeat alone counts as a sign that 0000 was
    // wrong. The recorder leaves the saved entry in place, so the prompt comes from the repeat and
    // not from an empty keychain.
    handle(connection, {">PASSWORD:Need 'lab token' password", ">PASSWORD:Need 'lab token' password"});
    EXPECT_EQ(sentLines(), (std::vector<std::string>{"password \"lab token\" \"0000\"\n"}));
    EXPECT_EQ(actions(*connection), (std::vector<std::string>{"delete:lab token", "passwordPrompt:lab token"}));

    // Once connected, OpenVPN's asking again is a restart's, and the saved secret answers it.
    auto connected = attempt();
    connected->savedPasswords["lab token"] = "1234";
    // The only difference in state that matters here: with hasConnected set, the repeat is
    // answered from the keychain again instead of deleting the secret.
    connected->hasConnected = true;
    handle(connected, {">PASSWORD:Need 'lab token' password", ">PASSWORD:Need 'lab token' password"});
    // Parentheses inside the vector make two equal lines, one for each request.
    EXPECT_EQ(sentLines(), (std::vector<std::string>(2, "password \"lab token\" \"1234\"\n")));
}

TEST_F(CredentialTest, ARefusedLoginForgetsTheCachedUsername)
{
    auto connection = attempt();
    // The first refusal arrives with no username sent in this attempt, so the caching checked next
    // has to work after a refusal as well.
    handle(connection, {">PASSWORD:Verification Failed: 'Auth'"});
    // Both cached fields are set and read on lockQueue, where the refusal handling also runs.
    connection->onLockQueue([&] {
        connection->sendUsername("me", "pw", "Auth");
        ASSERT_TRUE(connection->cachedUsername);  // what the refusal must forget
    });
    // The username and its reference must go together; keeping either would leave half of a
    // refused login behind.
    handle(connection, {">PASSWORD:Verification Failed: 'Auth'"});
    connection->onLockQueue([&] {
        EXPECT_FALSE(connection->cachedUsername);
        EXPECT_FALSE(connection->cachedReference);
    });
}

TEST_F(CredentialTest, NoSecretReachesTheLog)
{
    // The AWS setting makes the Auth request answer itself, which brings that path's password into
    // the log check too.
    auto connection = attempt("#tamberlyn web-authentication-custom aws\n");
    connection->savedPasswords["Private Key"] = "phrase-secret";
    // Covers a pass phrase sent at once, a login password released by its confirmation, and a
    // refusal, since each could log the text it handles.
    handle(connection, {">PASSWORD:Need 'Private Key' password", ">PASSWORD:Need 'Auth' username/password",
                        confirmAuth, ">PASSWORD:Verification Failed: 'Private Key'"});
    connection->onLockQueue([&] { connection->sendStaticChallengeResponse("u", "static-secret", "Auth", "otp-secret"); });
    // Without this confirmation the static challenge password would stay held and its writing
    // would not be exercised.
    handle(connection, {confirmAuth});
    // Every log line is searched for each secret as a substring, whatever its level, and a failure
    // prints the line that held it.
    for (const auto& [level, line] : logOf(*connection))
        for (const std::string secret : {"phrase-secret", "static-secret", "otp-secret", "EFT::66240"})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

} // namespace
