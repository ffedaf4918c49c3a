/*
 * Drives the login prompt, the single-password prompt and the object that shows and closes prompts
 * for a connection, all on a headless window host. Tests call setUp with a connection and a
 * reference such as "Auth", show the window where typing is needed, fill the fields and press a
 * button. The outcome is read back from recorded text: conn->calls holds the answers given to the
 * connection and keychain->writes holds what was saved. Settings, defaults and keychain come from
 * the fixture and are shared by the prompts of one test, so loops that change them set them again
 * for each case.
 */
#include <gtest/gtest.h>

#include <functional>

#include "tests/support/app/windows/PromptTestSupport.hpp"
#include "Tamberlyn/Windows/ConnectionPromptWindows.hpp"
#include "Tamberlyn/Windows/StringRequestWindowController.hpp"
#include "Tamberlyn/Windows/UsernamePasswordWindowController.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/HeadlessHost.hpp"
#include "platform/ui/SecureTextField.hpp"
#include "platform/ui/TextField.hpp"

using namespace tamberlyn;
using namespace tamberlyn::testing;
using platform::ControlState;

namespace {

// Builds prompts wired to the fixture's own settings and keychain, so that a value put in defaults
// reaches the prompt and a save made by the prompt shows up in keychain->writes.
class CredentialPromptTest : public PromptTest {
 protected:
  std::shared_ptr<UsernamePasswordWindowController> loginPrompt() {
    auto p = std::make_shared<UsernamePasswordWindowController>();
    p->settings = settings;
    p->keychain = keychain;
    return p;
  }
  std::shared_ptr<PasswordWindowController> passwordPrompt() {
    auto p = std::make_shared<PasswordWindowController>();
    p->settings = settings;
    p->keychain = keychain;
    return p;
  }
  // Types into a field of the key window as the user would.
  void typeInto(platform::Window& window, platform::TextField& field, const std::string& text) {
    // Typed text goes through the host, not straight into the field, so the window must already be
    // key: call showWindow first. A failed ASSERT leaves only this helper, and the calling test
    // carries on.
    ASSERT_TRUE(window.isKeyWindow());
    window.makeFirstResponder(&field);
    host->typeText(text);
  }
};

// Each row runs one prompt from setUp to its answer. The two prompts treat empty input
// differently: a login with both fields empty disconnects, while an empty password alone is still
// sent.
TEST_F(CredentialPromptTest, EveryActionOfBothPromptsAnswersTheConnectionOnceAndCloses) {
  struct Case {
    const char* name;
    bool login;  // the username and password prompt, else the password prompt
    std::string reference, username, password;
    bool ok;     // OK, else Cancel
    // The one call expected on the connection, spelled as the recording connection writes it,
    // arguments in order.
    std::string call;
  };
  const Case cases[] = {
      {"login OK", true, "Auth", "alice", "s3cret", true, R"(sendUsername("alice", "s3cret", "Auth"))"},
      {"login OK, username empty", true, "Auth", "", "s3cret", true, R"(sendUsername("", "s3cret", "Auth"))"},
      {"login OK, both empty gives up", true, "Auth", "", "", true, R"(disconnect(true, "Username/Password Cancelled"))"},
      {"login Cancel", true, "Auth", "alice", "s3cret", false, R"(disconnect(true, "Username/Password Cancelled"))"},
      {"HTTP proxy OK", true, "HTTP Proxy", "pa", "pp", true, R"(sendUsername("pa", "pp", "HTTP Proxy"))"},
      {"SOCKS proxy OK", true, "SOCKS Proxy", "sa", "sp", true, R"(sendUsername("sa", "sp", "SOCKS Proxy"))"},
      {"password OK", false, "Private Key", "", "k3y", true, R"(sendPassword("k3y", "Private Key"))"},
      {"password OK, empty", false, "Private Key", "", "", true, R"(sendPassword("", "Private Key"))"},
      {"password Cancel", false, "Private Key", "", "k3y", false, R"(disconnect(true, "Password Cancel"))"},
  };
  for (const auto& c : cases) {
    auto conn = connection();
    std::shared_ptr<platform::WindowController> controller;
    if (c.login) {
      auto p = loginPrompt();
      // No prefills are passed, so what the connection receives can only have come from the typing
      // below.
      p->setUp(conn, c.reference, std::nullopt, std::nullopt);
      p->showWindow();
      if (!c.username.empty()) typeInto(*p->window(), *p->usernameField, c.username);
      if (!c.password.empty()) typeInto(*p->window(), *p->passwordField, c.password);
      (c.ok ? p->buttonOK : p->buttonCancel)->performClick();
      // Kept under the common base type so that the checks after the branches can look at the
      // window of either prompt.
      controller = p;
    } else {
      auto p = passwordPrompt();
      p->setUp(conn, c.reference);
      p->showWindow();
      if (!c.password.empty()) typeInto(*p->window(), *p->passwordField, c.password);
      // Return and Escape reach the two buttons.
      if (c.ok)
        host->keyDown(platform::KeyCode::returnKey, "\r");
      else
        host->keyDown(platform::KeyCode::escape, "\033");
      controller = p;
    }
    // Comparing the whole list, not just its last entry, also catches a prompt that answers twice,
    // for example a Cancel that disconnects again when its window closes.
    EXPECT_EQ(conn->calls, std::vector<std::string>{c.call}) << c.name;
    EXPECT_FALSE(controller->window()->isVisible()) << c.name;
  }
  // No row turns the remember checkbox on, so nothing may have been saved after all nine answers.
  EXPECT_TRUE(keychain->writes.empty());
}

// Closing through the manager must do three things: hide the window, empty the connection's member
// and leave the connection unanswered. Closing before anything was shown must be harmless too.
TEST_F(CredentialPromptTest, TheManagersPromptsCloseAndLetGoOfTheirWindows) {
  ConnectionPromptWindows prompts;
  auto conn = connection();
  // Nothing to close yet.
  prompts.closeLoginPrompt(conn);
  prompts.closeAcknowledgementPrompt(conn);
  EXPECT_FALSE(conn->usernamePasswordWindow);
  EXPECT_FALSE(conn->acknowledgementWindow);

  prompts.showLoginPrompt(conn, "Auth", std::string("alice"), std::nullopt);
  prompts.showAcknowledgementPrompt(conn, "", "Read this first", false);
  // Taken before closing, because the connection's own members are empty afterwards and the
  // windows could no longer be reached to check that they are hidden.
  auto login = conn->usernamePasswordWindow;
  auto acknowledgement = conn->acknowledgementWindow;
  ASSERT_TRUE(login && acknowledgement);
  ASSERT_TRUE(login->window()->isVisible() && acknowledgement->window()->isVisible());

  prompts.closeAcknowledgementPrompt(conn);
  EXPECT_FALSE(conn->acknowledgementWindow);
  EXPECT_FALSE(acknowledgement->window()->isVisible());
  EXPECT_TRUE(login->window()->isVisible()) << "each prompt closes on its own";
  prompts.closeLoginPrompt(conn);
  EXPECT_FALSE(conn->usernamePasswordWindow);
  EXPECT_FALSE(login->window()->isVisible());
  EXPECT_TRUE(conn->calls.empty()) << "closing answers nothing";
}

// A save needs the checkbox on, keychain support on and a running keyring, and for a proxy
// reference also a proxy on the connection. The rows switch these off one at a time, and the
// reference picks which kind of item is written.
TEST_F(CredentialPromptTest, RememberedAnswersGoToTheKeychainItemOfTheirKind) {
  struct Case {
    const char* name;
    bool login;
    std::string reference;
    bool checkbox;
    bool keyChainSupport;
    bool withProxies;
    std::vector<std::string> writes;
    // Last and defaulted, so that only the two rows without a keyring have to spell it out.
    bool keyring = true;  // a keyring answers
  };
  const Case cases[] = {
      {"connection login", true, "Auth", true, true, true, {R"(saveKeychainLogin("alice", "s3cret", "conn-1"))"}},
      {"HTTP proxy", true, "HTTP Proxy", true, true, true, {R"(saveHTTPProxyLogin("alice", "s3cret", "proxy.example", 3128))"}},
      {"SOCKS proxy", true, "SOCKS Proxy", true, true, true, {R"(saveSOCKSProxyLogin("alice", "s3cret", "socks.example", 1080))"}},
      {"HTTP proxy the connection does not have", true, "HTTP Proxy", true, true, false, {}},
      {"SOCKS proxy the connection does not have", true, "SOCKS Proxy", true, true, false, {}},
      {"login, checkbox off", true, "Auth", false, true, true, {}},
      {"login, keychain support off", true, "Auth", true, false, true, {}},
      {"named secret", false, "Private Key", true, true, true, {R"(saveItem("s3cret", "Tamberlyn/conn-1/ovpn", "password:Private Key"))"}},
      {"named secret, checkbox off", false, "Private Key", false, true, true, {}},
      {"named secret, keychain support off", false, "Private Key", true, false, true, {}},
      {"login, no keyring", true, "Auth", true, true, true, {}, false},
      {"named secret, no keyring", false, "Private Key", true, true, true, {}, false},
  };
  for (const auto& c : cases) {
    // The fake keychain outlives the loop pass; without this, the writes of earlier rows would
    // count against the current one.
    keychain->writes.clear();
    // The keyring and the default are set before setUp, since the checkbox's title and enabled
    // state are checked straight after it.
    keychain->keyring = c.keyring;
    defaults->set("KeyChainSupport", c.keyChainSupport);
    const std::string title = c.keyring ? "Remember in Keychain" : "Remember in Keychain (no keyring is running)";
    auto conn = connection();
    if (c.withProxies) {
      // Both proxies are present even for the plain login row, so a login filed under the wrong
      // kind would show as a different write.
      conn->http = ConnectionProxies::ProxyServer{"proxy.example", 3128};
      conn->socks = ConnectionProxies::ProxyServer{"socks.example", 1080};
    }
    if (c.login) {
      auto p = loginPrompt();
      p->setUp(conn, c.reference, "alice", "s3cret");
      EXPECT_EQ(p->rememberInKeychain->isEnabled(), c.keyChainSupport && c.keyring) << c.name;
      EXPECT_EQ(p->rememberInKeychain->title(), title) << c.name;
      // Set explicitly in both directions, because a prefilled password already turns the box on.
      // In the rows with support or keyring missing the box is on yet disabled, and still nothing
      // may be saved.
      p->rememberInKeychain->setState(c.checkbox ? ControlState::on : ControlState::off);
      p->buttonOK->performClick();
      EXPECT_EQ(conn->calls.size(), 1u) << c.name << ": answered whatever was stored";
    } else {
      auto p = passwordPrompt();
      p->setUp(conn, c.reference);
      EXPECT_EQ(p->rememberInKeychain->isEnabled(), c.keyChainSupport && c.keyring) << c.name;
      EXPECT_EQ(p->rememberInKeychain->title(), title) << c.name;
      // This prompt's setUp takes no prefill, so the password is put straight into the field; the
      // window needs no keyboard focus for that.
      p->passwordField->setStringValue("s3cret");
      p->rememberInKeychain->setState(c.checkbox ? ControlState::on : ControlState::off);
      p->buttonOK->performClick();
    }
    EXPECT_EQ(keychain->writes, c.writes) << c.name;
  }
}

// A code is the first four characters of the name, with two exceptions: "openvpn" and "open" give
// "ovpn", and names shorter than four give "tmbc". Characters are counted, not bytes: the last two
// names hold two-byte UTF-8 sequences, so their four-character code is six bytes long.
TEST_F(CredentialPromptTest, ProtocolCodesAndServiceNames) {
  const std::pair<std::string, std::string> codes[] = {
      {"openvpn", "ovpn"}, {"open", "ovpn"}, {"ab", "tmbc"}, {"", "tmbc"}, {"ipsec", "ipse"}, {"wireguard", "wire"},
      {"\xC3\xA9t\xC3\xA9s", "\xC3\xA9t\xC3\xA9s"}, {"\xC3\xA9t\xC3\xA9sx", "\xC3\xA9t\xC3\xA9s"}};
  for (const auto& [name, code] : codes) EXPECT_EQ(PromptKeychain::protocolCode(name), code) << name;
  EXPECT_EQ(PromptKeychain::service("U-1", "openvpn"), "Tamberlyn/U-1/ovpn");

  auto conn = connection(std::nullopt, "U-2");
  // Two characters are too few for a code, so the service name must end in the fallback "tmbc".
  conn->vpnProtocol = "ab";
  auto p = passwordPrompt();
  p->setUp(conn, "Private Key");
  p->rememberInKeychain->setState(ControlState::on);
  p->buttonOK->performClick();
  // An empty password is saved like any other when the box is on; the prompt does not skip the
  // write.
  EXPECT_EQ(keychain->writes, std::vector<std::string>{R"(saveItem("", "Tamberlyn/U-2/tmbc", "password:Private Key"))"});
}

TEST_F(CredentialPromptTest, TheLoginPromptIsTitledFloatedAndLaidOut) {
  struct Case {
    std::optional<std::string> name;
    std::string reference, title, message;
  };
  // Only the two proxy references change the message; "Private Key" gets the same text as "Auth".
  // A connection without a name still gets a full title.
  const Case cases[] = {
      {"Office", "Auth", "Tamberlyn - Office", "OpenVPN requires a username and password to continue."},
      {std::nullopt, "HTTP Proxy", "Tamberlyn - Unnamed Connection",
       "Please log into the HTTP Proxy server using your username and password."},
      {"Office", "SOCKS Proxy", "Tamberlyn - Office", "Please log into the SOCKS Proxy server using your username and password."},
      {"Office", "Private Key", "Tamberlyn - Office", "OpenVPN requires a username and password to continue."},
  };
  for (const auto& c : cases) {
    auto p = loginPrompt();
    // There is no showWindow call in this loop: setUp alone has to leave the window visible,
    // floating and titled.
    p->setUp(connection(c.name), c.reference, std::nullopt, std::nullopt);
    auto& window = *p->window();
    EXPECT_EQ(window.title(), c.title);
    EXPECT_EQ(p->messageText->stringValue(), c.message);
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.level(), platform::WindowLevel::floating);
  }
  EXPECT_GE(host->activations(), 1);

  auto p = loginPrompt();
  p->setUp(connection(), "Auth", std::nullopt, std::nullopt);
  const double W = p->window()->frame().width();
  const double lu = p->usernameTitleField->frame().width(), lp = p->passwordTitleField->frame().width();
  // X is where the two text fields begin: the checkbox's left edge, plus the wider of the two
  // titles, plus a gap of 5. With the checkbox at 20 and titles 60 and 70 wide, X is 95 and both
  // titles end at 90, so they line up on the right whatever their lengths.
  const double X = p->rememberInKeychain->frame().minX() + std::max(lu, lp) + 5;
  EXPECT_EQ(lu, p->usernameTitleField->fittingSize().width);
  EXPECT_EQ(p->usernameTitleField->frame().maxX(), X - 5);
  EXPECT_EQ(p->passwordTitleField->frame().maxX(), X - 5);
  for (auto* field : {static_cast<platform::View*>(p->usernameField.get()), static_cast<platform::View*>(p->passwordField.get())}) {
    EXPECT_EQ(field->frame().minX(), X);
    // Starting at X with this width, a field ends 50 short of the window's right edge.
    EXPECT_EQ(field->frame().width(), W - (X + 50));
  }
  EXPECT_EQ(p->buttonOK->frame().maxX(), W - 10);
  EXPECT_EQ(p->buttonOK->frame().minX() - p->buttonCancel->frame().maxX(), 12);  // apart, not touching
}

// One controller is set up again and again, as when a server repeats its question. lastReference
// decides: the same reference keeps the fields, a different one empties both before any prefill is
// applied. The steps build on each other, so their order matters.
TEST_F(CredentialPromptTest, TheReusedLoginPromptKeepsOrEmptiesItsFieldsByReference) {
  auto conn = connection();
  auto p = loginPrompt();
  p->setUp(conn, "Auth", std::nullopt, std::nullopt);
  p->showWindow();
  EXPECT_EQ(p->rememberInKeychain->state(), ControlState::off);
  typeInto(*p->window(), *p->usernameField, "alice");
  typeInto(*p->window(), *p->passwordField, "s3cret");
  // OK closes the window but must not empty the fields, which the next setUp relies on.
  p->buttonOK->performClick();

  // The server asks again under the same reference: both are still there.
  p->setUp(conn, "Auth", std::nullopt, std::nullopt);
  EXPECT_EQ(p->usernameField->stringValue(), "alice");
  EXPECT_EQ(p->passwordField->stringValue(), "s3cret");
  // Another reference empties them before prefilling; a prefilled password checks the box and
  // takes the focus.
  p->setUp(conn, "HTTP Proxy", std::nullopt, "proxy-pw");
  EXPECT_EQ(p->usernameField->stringValue(), "");
  EXPECT_EQ(p->passwordField->stringValue(), "proxy-pw");
  EXPECT_EQ(p->rememberInKeychain->state(), ControlState::on);
  EXPECT_EQ(p->window()->firstResponder(), p->passwordField.get());
  EXPECT_EQ(p->lastReference, "HTTP Proxy");
  // Empty prefills change nothing; the box stays on.
  p->setUp(conn, "HTTP Proxy", "", "");
  EXPECT_EQ(p->passwordField->stringValue(), "proxy-pw");
  EXPECT_EQ(p->rememberInKeychain->state(), ControlState::on);
  // The reference changes back, so "proxy-pw" is dropped. With the username prefilled and the
  // password empty, the focus goes to the password.
  p->setUp(conn, "Auth", "bob", std::nullopt);
  EXPECT_EQ(p->usernameField->stringValue(), "bob");
  EXPECT_EQ(p->passwordField->stringValue(), "");
  EXPECT_EQ(p->window()->firstResponder(), p->passwordField.get());

  // With keychain support off the box is disabled whatever its state.
  defaults->set("KeyChainSupport", false);
  // The prefill still turns the box on although it is disabled, so state and enabled flag must be
  // read separately.
  p->setUp(conn, "Auth", std::nullopt, "x");
  EXPECT_FALSE(p->rememberInKeychain->isEnabled());
  EXPECT_EQ(p->rememberInKeychain->state(), ControlState::on);
}

// What the user types at once, without a click, goes into the field the prompt asks for first.
TEST_F(CredentialPromptTest, EachPromptOpensWithTheKeyboardInItsFirstEmptyField) {
  struct Case {
    const char* name;
    // Sets up a prompt and reports, through the reference, the field that should have the
    // keyboard. The base type lets both prompt classes share one table.
    std::function<std::shared_ptr<platform::WindowController>(platform::TextField*&)> open;
  };
  const std::vector<Case> cases = {
      {"login without a username",
       [&](platform::TextField*& expected) {
         auto p = loginPrompt();
         p->setUp(connection(), "Auth", std::nullopt, std::nullopt);
         expected = p->usernameField.get();
         return p;
       }},
      {"login with the username known",
       [&](platform::TextField*& expected) {
         auto p = loginPrompt();
         p->setUp(connection(), "Auth", "alice", std::nullopt);
         expected = p->passwordField.get();
         return p;
       }},
      {"private key password",
       [&](platform::TextField*& expected) {
         auto p = passwordPrompt();
         p->setUp(connection(), "Private Key");
         expected = p->passwordField.get();
         return p;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::TextField* expected = nullptr;
    auto p = c.open(expected);
    p->showWindow();
    // Fatal, because the keys typed next would otherwise go elsewhere and the field check would
    // say nothing about focus.
    ASSERT_TRUE(p->window()->isKeyWindow());
    EXPECT_EQ(p->window()->firstResponder(), expected);
    host->typeText("4242");
    EXPECT_EQ(expected->stringValue(), "4242");
    // Takes this prompt off the screen before the next row opens its own.
    p->window()->orderOut();
  }
}

// Under an unchanged reference setUp keeps the fields, so the empty password seen here can only
// come from the end of the attempt. The username is meant to survive it.
TEST_F(CredentialPromptTest, TheTypedPasswordIsGoneOnceTheAttemptEndsAndNeverInTheTree) {
  auto conn = connection();
  auto p = loginPrompt();
  p->setUp(conn, "Auth", "alice", std::nullopt);
  p->showWindow();
  typeInto(*p->window(), *p->passwordField, "s3cret-\"pw\"");
  // Searches for the part before the quotes, so the check holds even if the dump escapes quote
  // characters.
  EXPECT_EQ(platform::HeadlessHost::dumpTree(*p->window()->contentView()).find("s3cret"), std::string::npos);
  p->buttonOK->performClick();
  p->attemptEnded();
  p->setUp(conn, "Auth", std::nullopt, std::nullopt);
  EXPECT_EQ(p->usernameField->stringValue(), "alice");
  EXPECT_EQ(p->passwordField->stringValue(), "");
  // Cancelling ends the attempt too.
  p->showWindow();
  typeInto(*p->window(), *p->passwordField, "again");
  // No attemptEnded call here: Cancel by itself has to clear the password.
  p->buttonCancel->performClick();
  p->setUp(conn, "Auth", std::nullopt, std::nullopt);
  EXPECT_EQ(p->passwordField->stringValue(), "");
}

TEST_F(CredentialPromptTest, RememberUsernameKeepsTheTypedNameWhateverTheCheckbox) {
  const std::tuple<bool, std::string> cases[] = {{true, "alice"}, {false, "before"}};
  for (const auto& [remember, expected] : cases) {
    defaults->set("RememberUsername", remember);
    // Reset in each pass, since the first one replaces it with "alice".
    defaults->set("LastUsername", std::string("before"));
    auto p = loginPrompt();
    p->setUp(connection(), "Auth", "alice", "pw");
    p->rememberInKeychain->setState(ControlState::off);
    p->buttonOK->performClick();
    EXPECT_EQ(settings->lastUsername(), expected) << remember;
  }
  // Both empty gives up before anything is remembered.
  defaults->set("RememberUsername", true);
  auto p = loginPrompt();
  p->setUp(connection(), "Other", std::nullopt, std::nullopt);
  p->buttonOK->performClick();
  // The loop's last pass ran with remembering off and left "before" in place. An empty name stored
  // by mistake would show here as "".
  EXPECT_EQ(settings->lastUsername(), "before");
}

// With nothing stored, keychain support counts as on and remembering the username as off. The
// stored false then shows that the default yields to a real value.
TEST_F(CredentialPromptTest, SettingsDefaultsWhenUnset) {
  EXPECT_TRUE(settings->keyChainSupport());
  EXPECT_FALSE(settings->rememberUsername());
  EXPECT_EQ(settings->lastUsername(), "");
  defaults->set("KeyChainSupport", false);
  EXPECT_FALSE(settings->keyChainSupport());
}

}  // namespace
