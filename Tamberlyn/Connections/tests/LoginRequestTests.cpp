// Login requests answered from a real gnome-keyring or by scripted prompts, the folders that
// share one login, and the alert after refused credentials.

#include "tests/support/app/connections/ManagerTestFixture.hpp"

#include "Tamberlyn/Connections/Keychain.hpp"
#include "tests/support/SecretServiceSession.hpp"

namespace connectiontest {
namespace {

// Records the answers a login request leads to.
class LoginConnection : public VPNGUIConnection {
public:
    using VPNGUIConnection::VPNGUIConnection;
    // Calls are kept as text in the order they arrive, so a test can compare the whole list,
    // including that nothing was called.
    std::vector<std::string> calls;
    // The base method is not called, so nothing is sent and the connection needs no running
    // OpenVPN.
    void sendUsername(const std::string& username, const std::string& password, const std::string& kind) override
    {
        calls.push_back("sendUsername(" + username + ", " + password + ", " + kind + ")");
    }
    // A missing reason is written as an empty text, so it looks the same as an empty one.
    void disconnect(bool manual, std::optional<std::string> reason) override
    {
        calls.push_back(std::string("disconnect(") + (manual ? "true" : "false") + ", " + reason.value_or("") + ")");
    }
};

// Stands in for the user. Alerts are answered at once with answer, while a login prompt is only
// noted and never answered, so a request that reaches it leads to no sendUsername.
class ScriptedPrompts : public ConnectionPrompts {
public:
    std::vector<std::string> shown;
    // In the alerts expected below the first button is "OK" and the second "Disconnect", so by
    // default the connection is kept.
    AlertButton answer = AlertButton::first;
    // An absent username or password shows as "-", which keeps it apart from an empty one.
    void showLoginPrompt(const std::shared_ptr<VPNGUIConnection>& connection, const std::string& kind,
                         const std::optional<std::string>& username, const std::optional<std::string>& password) override
    {
        shown.push_back("login(" + connection->uid + ", " + kind + ", " + username.value_or("-") + ", " +
                        password.value_or("-") + ")");
    }
    void showAcknowledgementPrompt(const std::shared_ptr<VPNGUIConnection>& connection, const std::string& type,
                                   const std::string& message, bool disconnectOnCancel) override
    {
        shown.push_back("acknowledge(" + connection->uid + ", " + type + ", " + message + ", " +
                        (disconnectOnCancel ? "true" : "false") + ")");
    }
    void closeLoginPrompt(const std::shared_ptr<VPNGUIConnection>&) override {}
    void closeAcknowledgementPrompt(const std::shared_ptr<VPNGUIConnection>&) override {}
    AlertButton showAlert(const std::string& title, const std::string& message,
                          const std::optional<std::string>& first, const std::optional<std::string>& second) override
    {
        shown.push_back("alert(" + title + ", " + message + ", " + first.value_or("-") + ", " + second.value_or("-") +
                        ")");
        return answer;
    }
    // Hands over what was shown and leaves the list empty, so each check sees only what came after
    // the previous one.
    std::vector<std::string> take() { return std::exchange(shown, {}); }
};

// These two texts follow the format that showAlert records: title, message, then both buttons.
// They differ only in whether the refused login came from the keyring or was typed.
const std::string kKeychainRefused =
    "alert(Authentication Failed, The username and/or password in your keyring was incorrect. Your keyring for "
    "this connection has been reset. Please reconnect to try again., OK, Disconnect)";
const std::string kTypedRefused = "alert(Authentication Failed, The username and/or password entered was incorrect. "
                                  "Please reconnect to try again., OK, Disconnect)";

class LoginRequestTest : public ManagerTest {
protected:
    void SetUp() override
    {
        ManagerTest::SetUp();
        if (auto missing = platform::test::SecretServiceSession::missingProgram(true)) GTEST_SKIP() << *missing;
        session = std::make_unique<platform::test::SecretServiceSession>(true);
        ASSERT_TRUE(session->ready()) << session->daemonLog();
        // The prompts are handed over when a manager is created, so a new one is made that holds
        // the scripted prompts.
        auto withPrompts = makers();
        withPrompts.prompts = prompts;
        manager = VPNConnectionManager::create(withPrompts);
        // Work (shares one login) > Inner > c1;  Work > c2;  solo at the top.
        auto tree = std::make_shared<TestTreeNode>("Tamberlyn", "folder", TestTreeNode::Options{}, true);
        // The folder's login is stored under its uuid, not its name: the tests use "fldr" with
        // "F-1". Inner has no such options, so a lookup for c1 has to go past it to reach Work.
        auto work = folder("Work", {{"sharedAuth", "true"}, {"uuid", "F-1"}});
        auto inner = folder("Inner", {});
        tree->insertObject(work, -1, true);
        work->insertObject(inner, -1, true);
        inner->insertObject(node("c1"), -1, true);
        work->insertObject(node("c2"), -1, true);
        tree->insertObject(node("solo"), -1, true);
        manager->menuStructure = tree;
    }
    void TearDown() override
    {
        session.reset();
        ManagerTest::TearDown();
    }
    static std::shared_ptr<TestTreeNode> folder(const std::string& name, TestTreeNode::Options options)
    {
        return std::make_shared<TestTreeNode>(name, "folder", std::move(options), false);
    }
    static std::shared_ptr<TestTreeNode> node(const std::string& uid)
    {
        return std::make_shared<TestTreeNode>(uid, "openvpn", TestTreeNode::Options{}, false);
    }
    // The manager is the connection's delegate, which is how requestLogin gets to the keychain and
    // the prompts. The pointer is weak, so the fixture must keep the manager alive. The uid
    // decides where in the tree the connection is looked up.
    std::shared_ptr<LoginConnection> connection(const std::string& uid)
    {
        auto c = VPNGUIConnection::make<LoginConnection>(uid, std::make_shared<corvantis::OpenVPNConfiguration>(),
                                                         std::weak_ptr<VPNGUIConnectionDelegate>(manager));
        c->vpnProtocol = "openvpn";
        return c;
    }
    // Writes to the keychain directly, past the manager, so a test controls the entry exactly.
    // Connections use "ovpn" here, although their protocol is "openvpn".
    static void save(const std::string& protocol, const std::string& uid, const std::string& username,
                     const std::string& password)
    {
        Keychain::perform([&] { Keychain::saveLogin(username, password, Keychain::service(protocol, uid)); });
    }

    std::unique_ptr<platform::test::SecretServiceSession> session;
    // Shared with the manager, so a test can change answer and read shown after the manager was
    // created.
    std::shared_ptr<ScriptedPrompts> prompts = std::make_shared<ScriptedPrompts>();
};

TEST_F(LoginRequestTest, ASavedLoginAnswersUntilTheServerRefusesItThenThePromptShowsItOnce)
{
    save("ovpn", "solo", "alice", "pw");
    auto c = connection("solo");
    // No username is offered, so the keychain is asked first and its login is sent without a
    // prompt.
    c->requestLogin("Auth", std::nullopt, std::nullopt);
    EXPECT_EQ(c->calls, std::vector<std::string>{"sendUsername(alice, pw, Auth)"});
    EXPECT_TRUE(prompts->take().empty());
    EXPECT_TRUE(c->loginDetailsInKeychain);

    manager->handleAuthenticationFailure(c); // answered "OK": the connection stays
    EXPECT_EQ(prompts->take(), std::vector<std::string>{kKeychainRefused});
    EXPECT_EQ(c->calls.size(), 1u);
    // The flag holds for one request. The next one opens the prompt with the refused login filled
    // in and clears the flag, and the one after that is answered from the keychain again.
    EXPECT_TRUE(c->failedKeychainLogin);

    c->requestLogin("Auth", std::nullopt, std::nullopt);
    EXPECT_EQ(prompts->take(), std::vector<std::string>{"login(solo, Auth, alice, pw)"});
    EXPECT_FALSE(c->failedKeychainLogin);
    c->requestLogin("Auth", std::nullopt, std::nullopt);
    EXPECT_TRUE(prompts->take().empty());
    EXPECT_EQ(c->calls.back(), "sendUsername(alice, pw, Auth)");
}

TEST_F(LoginRequestTest, RefusedTypedCredentialsDisconnectOnlyWhenTheUserSaysSo)
{
    auto c = connection("solo");
    // No login was taken from the keychain before this, so the refused one counts as typed.
    manager->handleAuthenticationFailure(c);
    EXPECT_EQ(prompts->take(), std::vector<std::string>{kTypedRefused});
    EXPECT_TRUE(c->calls.empty());
    EXPECT_FALSE(c->failedKeychainLogin);

    prompts->answer = ConnectionPrompts::AlertButton::second;
    manager->handleAuthenticationFailure(c);
    // The user's choice is passed on as a manual disconnect.
    EXPECT_EQ(c->calls, std::vector<std::string>{"disconnect(true, Authentication Failed)"});
}

TEST_F(LoginRequestTest, AFolderSharesItsLoginWithEveryConnectionBelowIt)
{
    save("fldr", "F-1", "team", "team-pw");
    // c2 lies directly in the sharing folder and c1 one folder deeper; both get the same login.
    for (const char* uid : {"c1", "c2"}) {
        auto c = connection(uid);
        c->requestLogin("Auth", std::nullopt, std::nullopt);
        EXPECT_EQ(c->calls, std::vector<std::string>{"sendUsername(team, team-pw, Auth)"}) << uid;
    }
    // solo is outside Work, so the folder's login must not reach it.
    EXPECT_EQ(manager->keychainLogin("solo"), std::nullopt);
    // A connection's own login wins over its folder's.
    save("ovpn", "c1", "own", "own-pw");
    EXPECT_EQ(manager->keychainLogin("c1"), std::make_pair(std::string("own"), std::string("own-pw")));
    // A folder with an empty saved username is passed over.
    save("fldr", "F-1", "", "x");
    // c2 has no login of its own, so with the folder's passed over nothing is left. c1 would not
    // show this, as it now has its own.
    EXPECT_EQ(manager->keychainLogin("c2"), std::nullopt);
}

TEST_F(LoginRequestTest, ALoginFromThePromptIsSavedForTheSharingFolderElseForTheConnection)
{
    // c1 lies below the sharing folder, so the login is stored once for the folder and nothing
    // under c1. An empty Login below means that no entry was found.
    manager->saveKeychainLogin("bob", "bob-pw", connection("c1"));
    EXPECT_EQ(Keychain::login("fldr", "F-1"), (Keychain::Login{"bob", "bob-pw"}));
    EXPECT_EQ(Keychain::login("ovpn", "c1"), Keychain::Login{});
    auto c2 = connection("c2");
    // A login typed for c1 now answers for c2 as well, without a prompt.
    c2->requestLogin("Auth", std::nullopt, std::nullopt);
    EXPECT_EQ(c2->calls, std::vector<std::string>{"sendUsername(bob, bob-pw, Auth)"});

    manager->saveKeychainLogin("sam", "sam-pw", connection("solo"));
    EXPECT_EQ(Keychain::login("ovpn", "solo"), (Keychain::Login{"sam", "sam-pw"}));
    // A connection outside the tree stores nothing.
    manager->saveKeychainLogin("nobody", "pw", connection("elsewhere"));
    EXPECT_EQ(Keychain::login("ovpn", "elsewhere"), Keychain::Login{});
}

TEST_F(LoginRequestTest, WhatThePromptOpensWith)
{
    // This login would match solo in every case, so a case passes only if the request leaves it
    // unused.
    save("ovpn", "solo", "alice", "pw");
    user.settings->lastUsername.setWrappedValue("last-user");
    struct Case {
        const char* name;
        const char* kind;
        std::optional<std::string> username, password;
        bool keyChainSupport, rememberUsername;
        std::string shown;
    };
    // The last username is shown only when none was offered and remembering is on. Proxy requests
    // skip the keychain even with keychain support on, as the saved login is for the VPN server.
    const Case cases[] = {
        // A request that carries a username never looks in the keychain.
        {"offered username", "Auth", "given", "given-pw", true, true, "login(solo, Auth, given, given-pw)"},
        {"http proxy", "HTTP Proxy", std::nullopt, std::nullopt, true, true, "login(solo, HTTP Proxy, last-user, -)"},
        {"socks proxy", "SOCKS Proxy", std::nullopt, std::nullopt, true, false, "login(solo, SOCKS Proxy, -, -)"},
        {"keychain off", "Auth", std::nullopt, std::nullopt, false, true, "login(solo, Auth, last-user, -)"},
        {"keychain off, no remembering", "Auth", std::nullopt, std::nullopt, false, false, "login(solo, Auth, -, -)"},
    };
    for (const auto& c : cases) {
        user.settings->keyChainSupport.setWrappedValue(c.keyChainSupport);
        user.settings->rememberUsername.setWrappedValue(c.rememberUsername);
        // A new connection for each case, so that calls and the keychain flag start clean.
        auto conn = connection("solo");
        conn->requestLogin(c.kind, c.username, c.password);
        EXPECT_EQ(prompts->take(), std::vector<std::string>{c.shown}) << c.name;
        EXPECT_TRUE(conn->calls.empty()) << c.name;
        EXPECT_FALSE(conn->loginDetailsInKeychain) << c.name;
    }
}

TEST_F(LoginRequestTest, OnlyATokenInsertionRequestDisconnectsOnCancel)
{
    auto c = connection("solo");
    // The last recorded value is disconnectOnCancel; it follows from the type of the request, not
    // from its message.
    manager->showAcknowledgementPrompt("token-insertion-request", "Insert your token", c);
    manager->showAcknowledgementPrompt("confirm-something", "Press OK", c);
    EXPECT_EQ(prompts->take(), (std::vector<std::string>{
                                   "acknowledge(solo, token-insertion-request, Insert your token, true)",
                                   "acknowledge(solo, confirm-something, Press OK, false)"}));
}

} // namespace
} // namespace connectiontest
