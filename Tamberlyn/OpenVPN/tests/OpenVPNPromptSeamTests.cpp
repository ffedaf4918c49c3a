// The connection's own prompts through a scripted OpenVPNPrompts: what the connection asks
// for, the answers and cancels the prompts hand back, and what it closes when the attempt ends.
#include "OpenVPNCredentialFixture.hpp"

#include "Tamberlyn/OpenVPN/OpenVPNPrompts.hpp"

using namespace openvpntest;

namespace {

// Prompts the test answers for the user; every call is logged.
class ScriptedPrompts final : public OpenVPNPrompts {
public:
    // Keeps what setUp() was given so that answer() can send the typed text back the way the
    // prompt's type requires. It writes to the log of the ScriptedPrompts that made it, which
    // therefore has to outlive it.
    class String final : public StringPrompt {
    public:
        explicit String(std::vector<std::string>& log) : log_(log) {}
        void setUp(std::shared_ptr<StringRequestDelegate> delegate, const std::string& reference,
                   const std::string& stringType, const std::string& message,
                   const std::optional<std::string>& username, const std::optional<std::string>& password) override
        {
            delegate_ = delegate;
            reference_ = reference;
            type_ = stringType;
            username_ = username;
            password_ = password;
            log_.push_back("string:" + stringType + "|" + reference + "|" + message + "|" + username.value_or("<none>"));
        }
        void setAnswerShown(bool shown) override { log_.push_back(shown ? "answer shown" : "answer hidden"); }
        void show() override { log_.push_back("show string"); }
        void close() override { log_.push_back("close string"); }
        // OK with the answer typed, as the window hands it on by the prompt's type.
        void answer(const std::string& text)
        {
            // An answer given after the connection has gone fails the test here instead of calling
            // into a dead object.
            auto delegate = delegate_.lock();
            ASSERT_TRUE(delegate);
            // The cast is to a reference and comes before the type is looked at, so a delegate
            // that is not a ChallengeRequestDelegate throws std::bad_cast even for a plain string
            // request.
            auto& challenges = dynamic_cast<ChallengeRequestDelegate&>(*delegate);
            // For a "challenge" the reference is the server's state text, which goes back with the
            // answer. A "staticchallenge" also needs the stored username and password, since its
            // answer is sent together with them; an "infochallenge" needs the text alone. Other
            // types, such as "normal", are a server's string request.
            if (type_ == "challenge") challenges.challengeAnswered(username_, text, reference_);
            else if (type_ == "staticchallenge") challenges.staticChallengeAnswered(username_, password_, reference_, text);
            else if (type_ == "infochallenge") challenges.infoChallengeAnswered(text);
            else delegate->stringRequestAnswered(text, reference_);
        }

    private:
        std::vector<std::string>& log_;
        // Weak: the connection holds these prompts through its OpenVPNPrompts.
        std::weak_ptr<StringRequestDelegate> delegate_;
        std::string reference_, type_;
        std::optional<std::string> username_, password_;
    };

    class Password final : public PasswordPrompt {
    public:
        explicit Password(std::vector<std::string>& log) : log_(log) {}
        void setUp(std::shared_ptr<VPNGUIConnection> connection, const std::string& reference) override
        {
            connection_ = connection;
            reference_ = reference;
            log_.push_back("password:" + reference);
        }
        void show() override { log_.push_back("show password"); }
        void close() override { log_.push_back("close password"); }
        // Both ways out act on the connection directly: a PIN goes to sendPassword() under the
        // reference it was asked for, a cancel becomes a manual disconnect. Neither closes the
        // prompt; that is left to the connection.
        void answer(const std::string& text) { connection_.lock()->sendPassword(text, reference_); }
        void cancel() { connection_.lock()->disconnect(true, "PIN cancelled"); }

    private:
        std::vector<std::string>& log_;
        std::weak_ptr<VPNGUIConnection> connection_;
        std::string reference_;
    };

    // The security-key window: its set-up logged; answers as the window hands them back.
    class Key final : public SecurityKeyPrompt {
    public:
        explicit Key(std::vector<std::string>& log) : log_(log) {}
        void setUp(const std::shared_ptr<ChallengeRequestDelegate>& delegate, const std::string& reference,
                   const std::string& username, const std::string& origin, std::shared_ptr<FIDORequest> request,
                   bool registration) override
        {
            delegate_ = delegate;
            reference_ = reference;
            username_ = username;
            // A null request and a request without an app ID are written differently, so a failed
            // comparison tells which of the two it was.
            log_.push_back("key:" + reference + "|" + username + "|" + origin + "|" +
                           (request ? request->u2fAppID.value_or("<none>") : "<no request>") + "|" +
                           (registration ? "register" : "authenticate"));
        }
        void setTexts(const std::string& windowTitle, const std::string& title, const std::string& message,
                      const std::string& status) override
        {
            log_.push_back("key texts:" + windowTitle + "|" + title + "|" + message + "|" + status);
        }
        void startProgressAnimation() override { log_.push_back("key progress"); }
        void showAndStart() override { log_.push_back("key start"); }
        void close() override { log_.push_back("close key"); }
        // A key's response takes the same way as a typed dynamic challenge, so it ends up in the
        // next password together with the state text of the request.
        void answer(const std::string& text) { delegate_.lock()->challengeAnswered(username_, text, reference_); }

    private:
        std::vector<std::string>& log_;
        std::weak_ptr<ChallengeRequestDelegate> delegate_;
        std::string reference_, username_;
    };

    std::shared_ptr<SecurityKeyPrompt> makeSecurityKeyPrompt() override
    {
        // Each request gets a fresh prompt, kept in the list as well as returned. A test can then
        // answer the newest with back() and count how many were made.
        keys.push_back(std::make_shared<Key>(log));
        return keys.back();
    }
    std::shared_ptr<StringPrompt> makeStringPrompt() override
    {
        strings.push_back(std::make_shared<String>(log));
        return strings.back();
    }
    std::shared_ptr<PasswordPrompt> makePasswordPrompt() override
    {
        passwords.push_back(std::make_shared<Password>(log));
        return passwords.back();
    }
    std::shared_ptr<CertificateChooser> makeCertificateChooser() override { return nullptr; }
    std::shared_ptr<ConnectionWindow> watchForToken(const std::shared_ptr<VPNGUIConnection>&,
                                                    const std::string& requirement) override
    {
        log.push_back("token:" + requirement);
        return nullptr;
    }
    void attemptEnded(VPNGUIConnection& connection) override { log.push_back("attempt ended:" + connection.uid); }
    void showStartFailure(const std::shared_ptr<VPNGUIConnection>&, const std::string& name,
                          const std::string& reason) override
    {
        log.push_back("start failure:" + name + "|" + reason);
    }

    // Declared before the lists, whose prompts hold references to it. Members are destroyed in
    // reverse order, so the log goes after the lists.
    std::vector<std::string> log;
    std::vector<std::shared_ptr<String>> strings;
    std::vector<std::shared_ptr<Password>> passwords;
    std::vector<std::shared_ptr<Key>> keys;
};

// The connection's prompts are its own again, not the fixture's records.
class SeamConnection : public CredentialConnection {
public:
    using CredentialConnection::CredentialConnection;
    void presentPasswordRequest(const std::string& reference) override
    {
        // The qualified name goes past CredentialConnection to the production code. A plain call
        // would come back to this override and never end. The four overrides below work the same
        // way.
        OpenVPNGUIConnection::presentPasswordRequest(reference);
    }
    void presentStaticChallenge(const std::string& reference, const std::string& message, const std::string& username,
                                const std::string& password, bool echo) override
    {
        OpenVPNGUIConnection::presentStaticChallenge(reference, message, username, password, echo);
    }
    void presentDynamicChallenge(const std::string& stateId, const std::string& message,
                                 const std::string& username) override
    {
        OpenVPNGUIConnection::presentDynamicChallenge(stateId, message, username);
    }
    void presentStringRequest(const std::string& reference, const std::string& message) override
    {
        OpenVPNGUIConnection::presentStringRequest(reference, message);
    }
    void presentSecurityKeyRequest(const std::string& stateId, const std::string& origin,
                                   const std::shared_ptr<FIDORequest>& request, const std::string& username,
                                   bool registration) override
    {
        OpenVPNGUIConnection::presentSecurityKeyRequest(stateId, origin, request, username, registration);
    }
};

class PromptSeamTest : public CredentialTest {
protected:
    // Connections made in one test share these prompts, so a test that makes several has to clear
    // the log between them.
    std::shared_ptr<SeamConnection> seamAttempt() { return attempt<SeamConnection>("", prompts); }
    std::shared_ptr<ScriptedPrompts> prompts = std::make_shared<ScriptedPrompts>();
};

// Once this line has confirmed the username, the waiting password is sent; feeding it is what
// brings the second sent line in the login cases.
const std::string confirmAuth = ">SUCCESS: 'Auth' username entered, but not yet verified";

TEST_F(PromptSeamTest, ChallengesAndAServerRequestAreAskedOfThePromptsAndTheirAnswersSent)
{
    struct Case {
        const char* name;
        std::string request;
        std::vector<std::string> asked;
        std::string answer;
        std::vector<std::string> afterAnswer;
        std::vector<std::string> sent;
    };
    // The dynamic challenge comes with a failed login, so its answer waits until OpenVPN asks for
    // the login again; 4711 then goes out as typed after the state text. The static challenge
    // comes with the login request itself, so the username follows the answer directly, and the
    // password joins "pass" and "987", each in Base64. The 1 in "SC:1" is what makes the answer
    // shown. The string request needs no further line.
    const std::vector<Case> cases{
        {"a dynamic challenge", ">PASSWORD:Verification Failed: 'Auth' ['CRV1:R,E:c3RhdGU=:am9l:Enter the code']",
         {"string:challenge|c3RhdGU=|Enter the code|joe", "show string"}, "4711",
         {">PASSWORD:Need 'Auth' username/password", confirmAuth},
         {"username \"Auth\" \"joe\"\n", "password \"Auth\" \"CRV1::c3RhdGU=::4711\"\n"}},
        {"a static challenge shown as typed", ">PASSWORD:Need 'Auth' username/password SC:1,Enter the token",
         {"string:staticchallenge|Auth|Enter the token|joe", "answer shown", "show string"}, "987", {confirmAuth},
         {"username \"Auth\" \"joe\"\n", "password \"Auth\" \"SCRV1:cGFzcw==:OTg3\"\n"}},
        {"a server's string request", ">NEED-STR:Need 'name' input MSG:Your name",
         {"string:normal|name|Your name|<none>", "show string"}, "value", {}, {"needstr \"name\" \"value\"\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prompts->log.clear();
        auto connection = seamAttempt();
        // A static challenge is combined with a login, so one has to be known before the request
        // is handled.
        if (c.request.find("SC:") != std::string::npos) connection->login = {"joe", "pass"};
        handle(connection, {c.request});
        EXPECT_EQ(prompts->log, c.asked);
        ASSERT_FALSE(prompts->strings.empty());
        EXPECT_TRUE(sentLines().empty()) << "nothing goes before the answer";
        prompts->strings.back()->answer(c.answer);
        handle(connection, c.afterAnswer);
        EXPECT_EQ(sentLines(), c.sent);
        EXPECT_FALSE(connection->stringRequestWindow) << "the answered prompt is let go";
    }
}

TEST_F(PromptSeamTest, APINIsAnsweredOnceThenCancelledAndTheEndOfTheAttemptClosesItsPrompt)
{
    auto connection = seamAttempt();
    handle(connection, {">PASSWORD:Need 'Private Key' password"});
    EXPECT_EQ(prompts->log, (std::vector<std::string>{"password:Private Key", "show password"}));
    prompts->passwords.back()->answer("1234");
    settle(connection);
    EXPECT_EQ(sentLines(), (std::vector<std::string>{"password \"Private Key\" \"1234\"\n"}));

    // The PIN answered before is not used again: the second request opens another prompt, and this
    // one is cancelled.
    handle(connection, {">PASSWORD:Need 'Private Key' password"});
    ASSERT_EQ(prompts->passwords.size(), 2u);
    prompts->passwords.back()->cancel();
    settle(connection);
    EXPECT_EQ(connection->events("disconnect:"), (std::vector<std::string>{"disconnect:manual:PIN cancelled"}));

    prompts->log.clear();
    connection->lockQueue->async([connection] { connection->processHelperMessage("taskTerminated", {}); });
    settle(connection);
    // One prompt is closed, although two were made: the cancelled one was still held, the answered
    // one was not. Closing comes before the prompts are told that the attempt has ended.
    EXPECT_EQ(prompts->log, (std::vector<std::string>{"close password", "attempt ended:connection-uid"}));
}

// {"version":"U2F_V2","challenge":"q83vEjRWeJA","appId":"https://fido.example/app"}
const std::string u2fRequest =
    "eyJ2ZXJzaW9uIjoiVTJGX1YyIiwiY2hhbGxlbmdlIjoicTgzdkVqUldlSkEiLCJhcHBJZCI6Imh0dHBzOi8vZmlkby5leGFtcGxlL2FwcCJ9";

TEST_F(PromptSeamTest, ASecurityKeyRequestReplacesTheWindowAndItsAnswerLogsInAgain)
{
    auto connection = seamAttempt();
    connection->endpoint = std::make_shared<VPNGUIConnection::Endpoint>("vpn.example.com", "udp", 1194);
    const std::string challenge = ">PASSWORD:Verification Failed: 'Auth' ['CRV1:U2F,R:st:am9l:" + u2fRequest + "']";
    // The order counts: the window is set up and given its texts before the animation and the
    // search for a key start.
    const std::vector<std::string> opened{
        "key:st|joe|openvpn://vpn.example.com|https://fido.example/app|register",
        "key texts:Tamberlyn - " + connection->name() +
            "|FIDO Authentication Requested|The server is requesting FIDO authentication. Please connect your FIDO "
            "security key to continue. If your key has a button or gold disk, tap it now.|Scanning for security key...",
        "key progress", "key start"};
    handle(connection, {challenge});
    EXPECT_EQ(prompts->log, opened);
    EXPECT_TRUE(connection->processingChallenge.value_or(false));

    // The server asks again: the first window is cancelled before the second opens.
    prompts->log.clear();
    handle(connection, {challenge});
    // The same request opens its window in the same way, so the expected log is the first one with
    // "close key" in front.
    auto expected = opened;
    expected.insert(expected.begin(), "close key");
    EXPECT_EQ(prompts->log, expected);
    ASSERT_EQ(prompts->keys.size(), 2u);
    // The connection must now hold the new window; if it still held the first, a later close would
    // miss the one that is open.
    EXPECT_EQ(connection->u2fWindow, prompts->keys.back());

    // The window answers from its own thread.
    std::thread([&] { prompts->keys.back()->answer("QU5TV0VS"); }).join();
    // join() has returned, so the answer was handed over before OpenVPN asks for the login. The
    // username joe comes from the challenge, and the key's text follows the state "st" in the
    // password.
    handle(connection, {">PASSWORD:Need 'Auth' username/password", confirmAuth});
    EXPECT_EQ(sentLines(), (std::vector<std::string>{"username \"Auth\" \"joe\"\n", "password \"Auth\" \"CRV1::st::QU5TV0VS\"\n"}));
}

TEST_F(PromptSeamTest, WithoutPromptsARequestShowsNothingAndSendsNothing)
{
    // No prompts are passed, so a dynamic challenge, a PIN and a string request each find nobody
    // to ask. They get no reply, and no window is kept for them.
    auto connection = attempt<SeamConnection>();
    handle(connection, {">PASSWORD:Verification Failed: 'Auth' ['CRV1:R,E:c3RhdGU=:am9l:Enter the code']",
                        ">PASSWORD:Need 'Private Key' password", ">NEED-STR:Need 'name' input MSG:Your name"});
    EXPECT_TRUE(sentLines().empty());
    EXPECT_FALSE(connection->stringRequestWindow || connection->passwordWindow);
}

} // namespace
