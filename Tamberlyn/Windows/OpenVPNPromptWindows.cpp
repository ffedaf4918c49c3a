/*
 * Joins the prompt interfaces a connection works with to the window controllers that do the work.
 * Each make method builds a new controller and returns it inside a wrapper, which passes setUp and
 * show on to it and shares its ownership, so the controller lives at least as long as the
 * connection keeps the prompt. The token window is started here instead of being set up and shown
 * by its holder, and the last two methods act at once and return nothing to keep.
 */
#include "Tamberlyn/Windows/OpenVPNPromptWindows.hpp"

#include "Tamberlyn/Connections/VPNGUIConnection.hpp"
#include "Tamberlyn/Windows/PKCS11WindowController.hpp"
#include "Tamberlyn/Windows/StatusWindowController.hpp"
#include "Tamberlyn/Windows/StringRequestWindowController.hpp"
#include "Tamberlyn/Windows/TokenWindowController.hpp"
#include "Tamberlyn/Windows/UsernamePasswordWindowController.hpp"

#include <utility>

namespace tamberlyn {

namespace {

class StringPromptWindow final : public PromptWindow<StringRequestWindowController, StringPrompt> {
 public:
  using PromptWindow::PromptWindow;
  void setUp(std::shared_ptr<StringRequestDelegate> delegate, const std::string& reference,
             const std::string& stringType, const std::string& message, const std::optional<std::string>& username,
             const std::optional<std::string>& password) override {
    controller->setUp(std::move(delegate), reference, stringType, message, username, password);
  }
  void setAnswerShown(bool shown) override { controller->setAnswerShown(shown); }
  void show() override { controller->showWindow(); }
};

class PasswordPromptWindow final : public PromptWindow<PasswordWindowController, PasswordPrompt> {
 public:
  using PromptWindow::PromptWindow;
  void setUp(std::shared_ptr<VPNGUIConnection> connection, const std::string& reference) override {
    controller->setUp(std::move(connection), reference);
  }
  void show() override { controller->showWindow(); }
};

class CertificateChooserWindow final : public PromptWindow<PKCS11WindowController, CertificateChooser> {
 public:
  using PromptWindow::PromptWindow;
  void setUp(const std::shared_ptr<VPNGUIConnection>& connection,
             const std::vector<std::shared_ptr<PKCS11ID>>& identities) override {
    controller->setUp(connection, identities);
  }
  void show() override { controller->showWindow(); }
};

// Closing the token window stops its watch as well.
class TokenWindow final : public PromptWindow<TokenWindowController> {
 public:
  using PromptWindow::PromptWindow;
  // Replaces the inherited close, which would call the controller's close() and not its stop().
  void close() override { controller->stop(); }
};

}  // namespace

// Every call makes a fresh controller; nothing is cached here, so reusing a prompt for a later
// request is up to the connection that holds it.
std::shared_ptr<StringPrompt> OpenVPNPromptWindows::makeStringPrompt() {
  return std::make_shared<StringPromptWindow>(std::make_shared<StringRequestWindowController>());
}

std::shared_ptr<PasswordPrompt> OpenVPNPromptWindows::makePasswordPrompt() {
  return std::make_shared<PasswordPromptWindow>(std::make_shared<PasswordWindowController>());
}

std::shared_ptr<CertificateChooser> OpenVPNPromptWindows::makeCertificateChooser() {
  return std::make_shared<CertificateChooserWindow>(std::make_shared<PKCS11WindowController>());
}

std::shared_ptr<ConnectionWindow> OpenVPNPromptWindows::watchForToken(const std::shared_ptr<VPNGUIConnection>& connection,
                                                                      const std::string& requirement) {
  auto window = std::make_shared<TokenWindowController>(connection, requirement);
  // The watch must start before the next line, which moves the pointer away and leaves `window`
  // null. The returned wrapper has no setUp or show; its holder can only close it, and that ends
  // the watch.
  window->startWatching();
  return std::make_shared<TokenWindow>(std::move(window));
}

void OpenVPNPromptWindows::attemptEnded(VPNGUIConnection& connection) {
  // The connection may have no login prompt, and then there is no password to empty.
  if (connection.usernamePasswordWindow) connection.usernamePasswordWindow->attemptEnded();
}

void OpenVPNPromptWindows::showStartFailure(const std::shared_ptr<VPNGUIConnection>& connection,
                                            const std::string& name, const std::string& reason) {
  showConnectionFailedAlert(connection, name, reason);
}

}  // namespace tamberlyn
