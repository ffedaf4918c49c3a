// What the prompts store, read back from a real gnome-keyring on a private session bus.

#include <gtest/gtest.h>

#include "tests/support/app/windows/PromptTestSupport.hpp"
#include "Tamberlyn/Connections/Keychain.hpp"
#include "Tamberlyn/Connections/VPNConnectionManager.hpp"
#include "tests/support/app/connections/TestConnectionTree.hpp"
#include "Tamberlyn/Windows/ConnectionPromptWindows.hpp"
#include "Tamberlyn/Windows/StringRequestWindowController.hpp"
#include "Tamberlyn/Windows/UsernamePasswordWindowController.hpp"
#include "platform/security/SecItem.hpp"
#include "tests/support/SecretServiceSession.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/SecureTextField.hpp"

using namespace tamberlyn;
using namespace tamberlyn::testing;
using platform::SecItem;

namespace {

// Missing data stays absent, while data of zero length becomes an empty string.
std::optional<std::string> text(const std::optional<platform::Data>& data) {
  if (!data) return std::nullopt;
  return std::string(data->begin(), data->end());
}

// Looks an item up by service and account, as the prompts store it. Any status other than success
// gives nullopt, so a missing item and a failed search look alike.
std::optional<std::string> generic(const std::string& service, const std::string& account) {
  SecItem::Query q;
  q.itemClass = SecItem::Class::genericPassword;
  q.service = service;
  q.account = account;
  q.returnData = true;
  SecItem::Result result;
  if (SecItem::copyMatching(q, &result) != platform::errSecSuccess) return std::nullopt;
  return text(result.data);
}

// (account, password) of the proxy's item.
std::optional<std::pair<std::string, std::string>> internet(SecItem::Protocol protocol, const std::string& server,
                                                            std::int64_t port) {
  // The account is not part of the query; it is asked back as an attribute, which lets a test see
  // whose login is stored for this server, protocol and port.
  SecItem::Query q;
  q.itemClass = SecItem::Class::internetPassword;
  q.server = server;
  q.protocol = protocol;
  q.port = port;
  q.returnData = true;
  q.returnAttributes = true;
  SecItem::Result result;
  if (SecItem::copyMatching(q, &result) != platform::errSecSuccess || !result.attributes ||
      !result.attributes->account || !result.data)
    return std::nullopt;
  return std::make_pair(*result.attributes->account, *text(result.data));
}

class KeychainTest : public PromptTest {
 protected:
  void SetUp() override {
    // Skips when a program the session needs is missing. The framework still runs TearDown() after
    // a skip, which is why that checks for a session first.
    if (auto missing = platform::test::SecretServiceSession::missingProgram(true)) GTEST_SKIP() << *missing;
    // The session starts before the base fixture and goes after it, so the keyring is there for
    // the fixture's whole life.
    session = std::make_unique<platform::test::SecretServiceSession>(true);
    ASSERT_TRUE(session->ready()) << session->daemonLog();
    PromptTest::SetUp();
  }
  void TearDown() override {
    if (!session) return;
    PromptTest::TearDown();
    session.reset();
  }
  std::unique_ptr<platform::test::SecretServiceSession> session;
  SecItemPromptKeychain store;
};

TEST_F(KeychainTest, ItemsAreWrittenOnceAndUpdatedInPlace) {
  const std::string service = "Tamberlyn/conn-1/ovpn";
  // Same service and account twice: the second save must replace the first secret, not fail as a
  // duplicate.
  store.saveItem("first-secret", service, "password:Private Key");
  store.saveItem("second-secret", service, "password:Private Key");
  EXPECT_EQ(generic(service, "password:Private Key"), "second-secret");

  auto conn = connection();
  store.saveKeychainLogin("alice", "login-secret", *conn);
  // A login is two items under one service, with the accounts "username" and "password".
  EXPECT_EQ(generic(service, "username"), "alice");
  EXPECT_EQ(generic(service, "password"), "login-secret");
  store.saveKeychainLogin("alice", "changed-secret", *conn);
  EXPECT_EQ(generic(service, "password"), "changed-secret");
  // Either half absent removes the login.
  store.saveKeychainLogin(std::nullopt, "changed-secret", *conn);
  EXPECT_EQ(generic(service, "username"), std::nullopt);
  EXPECT_EQ(generic(service, "password"), std::nullopt);
  // Removing the login must not touch the private key's password, which shares its service but has
  // another account.
  EXPECT_EQ(generic(service, "password:Private Key"), "second-secret");

  // The second HTTP save has another account but the same server and port, and replaces the first.
  // The SOCKS login for that same server and port stays separate because the protocol differs, and
  // port 8080 finds nothing.
  store.saveHTTPProxyLogin("pa", "proxy-secret", "proxy.example", 3128);
  store.saveHTTPProxyLogin("pb", "proxy-secret-2", "proxy.example", 3128);
  store.saveSOCKSProxyLogin("sa", "socks-secret", "proxy.example", 3128);
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(internet(SecItem::Protocol::httpProxy, "proxy.example", 3128), P("pb", "proxy-secret-2"));
  EXPECT_EQ(internet(SecItem::Protocol::socks, "proxy.example", 3128), P("sa", "socks-secret"));
  EXPECT_EQ(internet(SecItem::Protocol::httpProxy, "proxy.example", 8080), std::nullopt);
}

TEST_F(KeychainTest, ThePasswordPromptStoresOnlyWhenAskedAndAllowed) {
  struct Case {
    const char* uid;
    bool checkbox;
    bool keyChainSupport;
    bool stored;
  };
  // Only the row with both the checkbox and the setting on may store. Each row has its own uid and
  // so its own service, which keeps an item stored by one row from being found by the next.
  const Case cases[] = {{"stored", true, true, true}, {"box-off", false, true, false}, {"support-off", true, false, false}};
  for (const auto& c : cases) {
    defaults->set("KeyChainSupport", c.keyChainSupport);
    auto conn = connection("Office", c.uid);
    auto p = std::make_shared<PasswordWindowController>();
    p->settings = settings;  // the real keychain: the shared Secret Service one
    p->setUp(conn, "Private Key");
    p->passwordField->setStringValue("key-secret");
    p->rememberInKeychain->setState(c.checkbox ? platform::ControlState::on : platform::ControlState::off);
    p->buttonOK->performClick();
    const std::optional<std::string> expected = c.stored ? std::optional<std::string>("key-secret") : std::nullopt;
    // The account is "password:" followed by the name given to setUp().
    EXPECT_EQ(generic(std::string("Tamberlyn/") + c.uid + "/ovpn", "password:Private Key"), expected) << c.uid;
  }
}

TEST_F(KeychainTest, TheManagersPromptIsKeptPerConnectionAndStoresForTheSharingFolder) {
  VPNConnectionManager::Makers makers;
  makers.prompts = std::make_shared<ConnectionPromptWindows>();
  auto manager = VPNConnectionManager::create(makers);
  using Node = connectiontest::TestTreeNode;
  // The connection's node sits in the folder Team, which shares its login and has the uuid F-9.
  // The login is therefore expected under "Tamberlyn/F-9/fldr" and not under the connection's own
  // service.
  auto tree = std::make_shared<Node>("Tamberlyn", "folder", Node::Options{}, true);
  auto team = std::make_shared<Node>("Team", "folder", Node::Options{{"sharedAuth", "true"}, {"uuid", "F-9"}}, false);
  tree->insertObject(team, -1, true);
  team->insertObject(std::make_shared<Node>("conn-1", "openvpn", Node::Options{}, false), -1, true);
  manager->menuStructure = tree;
  auto conn = connection();
  conn->delegate = manager;

  manager->requestLogin(conn, "Auth", "alice", "");
  auto window = conn->usernamePasswordWindow;
  ASSERT_TRUE(window);
  EXPECT_EQ(window->usernameField->stringValue(), "alice");
  manager->requestLogin(conn, "Auth", "alice", "");
  EXPECT_EQ(conn->usernamePasswordWindow, window);  // set up again, not made again

  // The manager makes the window itself, so its settings can only be replaced after the first
  // request, and must be before OK is clicked.
  window->settings = settings;
  window->passwordField->setStringValue("team-secret");
  window->rememberInKeychain->setState(platform::ControlState::on);
  window->buttonOK->performClick();
  // OK also hands the login to the connection, whether or not it is remembered.
  EXPECT_EQ(conn->calls, std::vector<std::string>{R"(sendUsername("alice", "team-secret", "Auth"))"});
  EXPECT_EQ(generic("Tamberlyn/F-9/fldr", "username"), "alice");
  EXPECT_EQ(generic("Tamberlyn/F-9/fldr", "password"), "team-secret");
  EXPECT_EQ(generic("Tamberlyn/conn-1/ovpn", "password"), std::nullopt);

  // Cleared so that the comparison below sees only what Cancel causes.
  conn->calls.clear();
  manager->requestLogin(conn, "Auth", "alice", "");
  window->buttonCancel->performClick();
  EXPECT_EQ(conn->calls, std::vector<std::string>{R"(disconnect(true, "Username/Password Cancelled"))"});

  manager->showAcknowledgementPrompt("token-insertion-request", "Insert the token", conn);
  auto acknowledgement = conn->acknowledgementWindow;
  ASSERT_TRUE(acknowledgement);
  EXPECT_EQ(acknowledgement->disconnectOnCancel, true);
  // The acknowledgement window is reused, so its cancel behaviour must be set on every request:
  // true for "token-insertion-request", and back to false for this other type.
  manager->showAcknowledgementPrompt("other", "Confirm", conn);
  EXPECT_EQ(conn->acknowledgementWindow, acknowledgement);
  EXPECT_EQ(acknowledgement->disconnectOnCancel, false);
}

}  // namespace
