/*
 * Builds the two login prompts and carries what is typed back to the connection. For a request,
 * setUp stores the connection and the reference, refreshes the window and asks whether a keyring
 * can be reached. OK then saves the password if the remember box counts, answers the delegate with
 * the same reference and closes; Cancel disconnects the delegate and closes. Both controllers
 * share the helpers for the box and the keychain, and without a delegate an answer goes nowhere.
 */
#include "Tamberlyn/Windows/UsernamePasswordWindowController.hpp"

#include <algorithm>

#include "Tamberlyn/Connections/VPNGUIConnection.hpp"
#include "Tamberlyn/OpenVPN/ConnectionProxies.hpp"
#include "Tamberlyn/Windows/PromptControls.hpp"
#include "Tamberlyn/Windows/TamberlynUI.hpp"
#include "platform/foundation/LocalizedString.hpp"

namespace tamberlyn {

namespace {

constexpr const char* kLoginCancelled = "Username/Password Cancelled";
constexpr const char* kPasswordCancelled = "Password Cancel";
// Compared letter for letter with the request's reference, once to choose the message and once to
// choose how the login is saved. A reference that differs in any character is treated as the
// connection's own login.
constexpr const char* kHTTPProxy = "HTTP Proxy";
constexpr const char* kSOCKSProxy = "SOCKS Proxy";
constexpr double kLabelGap = 5;
constexpr double kFieldRightMargin = 50;

// The frames of the two labels and two fields are only a start: setUp measures the translated
// labels and moves all four. It also lays out the buttons and sets the window's title.
std::shared_ptr<platform::Window> buildUserpassWindow(platform::WindowController& owner) {
  auto& c = dynamic_cast<UsernamePasswordWindowController&>(owner);
  auto window = prompt::window(480, 200);
  c.messageText = prompt::wrappingLabel({20, 146, 440, 34});
  c.usernameTitleField = prompt::label(platform::localizedString("Username:"), {20, 114, 80, 17});
  c.usernameField = prompt::textField({105, 111, 325, 22});
  c.passwordTitleField = prompt::label(platform::localizedString("Password:"), {20, 82, 80, 17});
  c.passwordField = prompt::secureField({105, 79, 325, 22});
  c.rememberInKeychain = prompt::checkbox(platform::localizedString("Remember in Keychain"), {20, 50, 300, 18});
  c.buttonOK = prompt::okButton([&c] { c.okButtonClicked(); });
  c.buttonCancel = prompt::cancelButton([&c] { c.cancelButtonClicked(); });
  for (const std::shared_ptr<platform::View>& v :
       std::initializer_list<std::shared_ptr<platform::View>>{c.messageText, c.usernameTitleField, c.usernameField,
                                                              c.passwordTitleField, c.passwordField,
                                                              c.rememberInKeychain, c.buttonOK, c.buttonCancel})
    window->contentView()->addSubview(v);
  return window;
}

// Unlike in the login window, the label and the field keep the frames given here: the label has 80
// points from x 20, and the field runs from 105 to 400 in a window made 420 wide. Only the buttons
// are placed again in setUp.
std::shared_ptr<platform::Window> buildPasswordWindow(platform::WindowController& owner) {
  auto& c = dynamic_cast<PasswordWindowController&>(owner);
  auto window = prompt::window(420, 130);
  c.passwordTitleField = prompt::label(platform::localizedString("Password:"), {20, 85, 80, 17});
  c.passwordField = prompt::secureField({105, 82, 295, 22});
  c.rememberInKeychain = prompt::checkbox(platform::localizedString("Remember in Keychain"), {20, 52, 300, 18});
  c.buttonOK = prompt::okButton([&c] { c.okButtonClicked(); });
  c.buttonCancel = prompt::cancelButton([&c] { c.cancelButtonClicked(); });
  for (const std::shared_ptr<platform::View>& v : std::initializer_list<std::shared_ptr<platform::View>>{
           c.passwordTitleField, c.passwordField, c.rememberInKeychain, c.buttonOK, c.buttonCancel})
    window->contentView()->addSubview(v);
  return window;
}

std::string loginMessage(const std::string& reference) {
  if (reference == kHTTPProxy)
    return platform::localizedString("Please log into the HTTP Proxy server using your username and password.");
  if (reference == kSOCKSProxy)
    return platform::localizedString("Please log into the SOCKS Proxy server using your username and password.");
  return platform::localizedString("OpenVPN requires a username and password to continue.");
}

// A checked box counts only while keychain support is on and a keyring answered: a prefilled
// password checks it even when the user turned the keychain off.
bool remembers(const std::shared_ptr<platform::Button>& checkbox, const PromptSettings& settings, bool reachable) {
  // The null test must stay first, as the state is read through the pointer.
  return checkbox && checkbox->state() == platform::ControlState::on && settings.keyChainSupport() && reachable;
}

std::shared_ptr<PromptKeychain> storeOf(const std::shared_ptr<PromptKeychain>& keychain) {
  // A keychain set on the controller wins; otherwise the shared one is looked up at each call and
  // not stored in the controller.
  return keychain ? keychain : PromptKeychain::shared();
}

// Without a keyring the box says why it cannot be ticked, in the prompt itself.
void offerKeychain(platform::Button* checkbox, const PromptSettings& settings, bool reachable) {
  if (!checkbox) return;
  // Enabling needs both conditions, but the title and the unticking follow the keyring alone. With
  // keychain support off and a keyring running, a ticked box stays ticked but disabled, and
  // remembers() then gives false.
  checkbox->setEnabled(settings.keyChainSupport() && reachable);
  checkbox->setTitle(reachable ? platform::localizedString("Remember in Keychain")
                               : platform::localizedString("Remember in Keychain (no keyring is running)"));
  if (!reachable) checkbox->setState(platform::ControlState::off);
}

}  // namespace

// --- username and password ----------------------------------------------------------------------

UsernamePasswordWindowController::UsernamePasswordWindowController()
    : WindowController((prompt::registerResource(windowResourceName, buildUserpassWindow), windowResourceName)) {}

void UsernamePasswordWindowController::windowDidLoad() { presentPromptWindow(*window()); }

// The order matters: text left from another reference is cleared before the given values are
// written, and the keyring is asked after a given password may have ticked the box, so that
// offerKeychain can untick it again. A null window or control is skipped throughout.
void UsernamePasswordWindowController::setUp(std::shared_ptr<VPNGUIConnection> newDelegate,
                                             const std::string& newReference,
                                             const std::optional<std::string>& username,
                                             const std::optional<std::string>& password) {
  delegate = std::move(newDelegate);
  reference = newReference;
  const auto& w = window();
  if (w && delegate) w->setTitle(promptWindowTitle(*delegate));
  // After an "HTTP Proxy" request, a "SOCKS Proxy" one starts with both fields empty, while a
  // second "HTTP Proxy" one keeps what they hold. The first request has nothing to compare with
  // and clears nothing.
  if (lastReference && *lastReference != newReference) {
    if (usernameField) usernameField->setStringValue("");
    if (passwordField) passwordField->setStringValue("");
  }
  // Kept apart from reference, which already holds the new value when the comparison above is
  // made.
  lastReference = newReference;
  if (messageText) messageText->setStringValue(loginMessage(newReference));
  // An empty string counts as no value, like nullopt. A given username or password puts the
  // keyboard in the password field, and this flag keeps focusFirstEmptyField from moving it: a
  // password given alone would otherwise send the focus to the empty username.
  const bool prefilled = (username && !username->empty()) || (password && !password->empty());
  if (username && !username->empty()) {
    if (usernameField) usernameField->setStringValue(*username);
    if (w && passwordField) w->makeFirstResponder(passwordField.get());
  }
  if (password && !password->empty()) {
    if (passwordField) passwordField->setStringValue(*password);
    if (w && passwordField) w->makeFirstResponder(passwordField.get());
    if (rememberInKeychain) rememberInKeychain->setState(platform::ControlState::on);
  }
  keyringReachable = storeOf(keychain)->reachable();
  offerKeychain(rememberInKeychain.get(), *settings, keyringReachable);

  // Both labels end 5 points before the fields, which start after the wider label.
  if (usernameTitleField && passwordTitleField && usernameField && passwordField && rememberInKeychain && w) {
    // Must come before the widths are read, so that they are those of the translated titles.
    usernameTitleField->sizeToFit();
    passwordTitleField->sizeToFit();
    const double lu = usernameTitleField->frame().width(), lp = passwordTitleField->frame().width();
    // With the box at x 20 and labels 70 and 60 wide, x is 20 + 70 + 5 = 95. The username label
    // then starts at 20 and the password label at 30, so both end at 90. In a window 480 wide the
    // fields get 480 - 145 = 335 points and end at 430, 50 short of the edge.
    const double x = rememberInKeychain->frame().minX() + std::max(lu, lp) + kLabelGap;
    usernameTitleField->setFrameOrigin({x - lu - kLabelGap, usernameTitleField->frame().minY()});
    passwordTitleField->setFrameOrigin({x - lp - kLabelGap, passwordTitleField->frame().minY()});
    const double width = w->frame().width() - (x + kFieldRightMargin);
    for (platform::TextField* field : {static_cast<platform::TextField*>(usernameField.get()),
                                       static_cast<platform::TextField*>(passwordField.get())})
      field->setFrame({x, field->frame().minY(), width, field->frame().height()});
  }
  layoutButtonsFromRight(w.get(), {buttonOK, buttonCancel});
  if (w && !prefilled) focusFirstEmptyField(*w);
}

void UsernamePasswordWindowController::okButtonClicked() {
  // Keeps the controller alive to the end of the handler, even if the delegate's answer or close()
  // lets go of it.
  auto keep = shared_from_this();
  const std::string username = usernameField ? usernameField->stringValue() : "";
  const std::string password = passwordField ? passwordField->stringValue() : "";
  // Only an entirely empty form is taken as Cancel; a username without a password, or the reverse,
  // is sent.
  if (username.empty() && password.empty()) {
    cancelButtonClicked();
    return;
  }
  const std::string ref = reference.value_or("");
  if (remembers(rememberInKeychain, *settings, keyringReachable) && delegate) {
    auto store = storeOf(keychain);
    const auto* proxies = dynamic_cast<const ConnectionProxies*>(delegate.get());
    // A proxy login is saved under the proxy's host and port, while any other reference is saved
    // with the connection itself.
    if (ref == kHTTPProxy) {
      // A connection without that proxy stores nothing but is still answered.
      if (auto proxy = proxies ? proxies->httpProxyServer() : std::nullopt)
        store->saveHTTPProxyLogin(username, password, proxy->host, proxy->port);
    } else if (ref == kSOCKSProxy) {
      if (auto proxy = proxies ? proxies->socksProxyServer() : std::nullopt)
        store->saveSOCKSProxyLogin(username, password, proxy->host, proxy->port);
    } else {
      store->saveKeychainLogin(username, password, *delegate);
    }
  }
  // Separate from the keychain box: with the box off the username is still kept, whichever
  // reference asked for it.
  if (settings->rememberUsername()) settings->setLastUsername(username);
  if (delegate) delegate->sendUsername(username, password, ref);
  close();
}

void UsernamePasswordWindowController::cancelButtonClicked() {
  auto keep = shared_from_this();
  // The password leaves the window before the disconnect, whatever that sets off. An empty form
  // sent through OK comes this way too.
  attemptEnded();
  if (delegate) delegate->disconnect(true, kLoginCancelled);
  close();
}

void UsernamePasswordWindowController::attemptEnded() {
  if (passwordField) passwordField->setStringValue("");
}

// --- password alone -----------------------------------------------------------------------------

PasswordWindowController::PasswordWindowController()
    : WindowController((prompt::registerResource(windowResourceName, buildPasswordWindow), windowResourceName)) {}

void PasswordWindowController::windowDidLoad() { presentPromptWindow(*window()); }

// Takes no values to fill in, so the box is not ticked here; offerKeychain can only untick it.
void PasswordWindowController::setUp(std::shared_ptr<VPNGUIConnection> newDelegate, const std::string& newReference) {
  delegate = std::move(newDelegate);
  reference = newReference;
  const auto& w = window();
  if (w && delegate) w->setTitle(promptWindowTitle(*delegate));
  keyringReachable = storeOf(keychain)->reachable();
  offerKeychain(rememberInKeychain.get(), *settings, keyringReachable);
  layoutButtonsFromRight(w.get(), {buttonOK, buttonCancel});
  if (w) focusFirstEmptyField(*w);
}

// An empty password counts as an answer here and is sent, where the login prompt takes an empty
// form for Cancel.
void PasswordWindowController::okButtonClicked() {
  auto keep = shared_from_this();
  const std::string password = passwordField ? passwordField->stringValue() : "";
  const std::string ref = reference.value_or("");
  if (remembers(rememberInKeychain, *settings, keyringReachable) && delegate) {
    auto store = storeOf(keychain);
    // The connection's uid and protocol choose the service, and the reference completes the name
    // within it: a reference of "Private Key" gives "password:Private Key", so passwords asked for
    // under different references have different names.
    store->saveItem(password, PromptKeychain::service(delegate->uid, delegate->vpnProtocol), "password:" + ref);
  }
  if (delegate) delegate->sendPassword(password, ref);
  close();
}

void PasswordWindowController::cancelButtonClicked() {
  auto keep = shared_from_this();
  if (delegate) delegate->disconnect(true, kPasswordCancelled);
  close();
}

}  // namespace tamberlyn
