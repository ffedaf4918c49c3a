#include "Tamberlyn/Windows/StatusWindowController.hpp"

#include "CorvantisCore/Core/DispatchHelpers.hpp"
#include "Tamberlyn/Windows/DetailsWindowController.hpp"
#include "Tamberlyn/Windows/PromptControls.hpp"
#include "Tamberlyn/Windows/TamberlynUI.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/LocalizedString.hpp"
#include "platform/ui/ProgressIndicator.hpp"

namespace tamberlyn {

using platform::localizedString;
using State = VPNGUIConnection::State;

namespace {

std::shared_ptr<platform::Window> buildStatusWindow(platform::WindowController& owner) {
  auto& c = dynamic_cast<StatusWindowController&>(owner);
  auto window = prompt::window(440, 160);
  window->setTitle("Tamberlyn");
  c.titleField = prompt::label("", {20, 120, 400, 20});
  c.titleField->setFont(platform::Font::boldSystemFont(13));
  c.descriptionField = prompt::wrappingLabel({20, 76, 400, 40});
  c.progressBar = std::make_shared<platform::ProgressIndicator>(platform::Rect(20, 54, 400, 16));
  c.statusField = prompt::label("", {20, 30, 290, 18});
  c.cancelButton = prompt::cancelButton([&c] { c.cancelButtonClicked(); });
  for (const std::shared_ptr<platform::View>& v : std::initializer_list<std::shared_ptr<platform::View>>{
           c.titleField, c.descriptionField, c.progressBar, c.statusField, c.cancelButton})
    window->contentView()->addSubview(v);
  layoutButtonsFromRight(window.get(), {c.cancelButton});
  return window;
}

}  // namespace

StatusWindowController::StatusWindowController()
    : WindowController((prompt::registerResource(windowResourceName, buildStatusWindow), windowResourceName)) {}

void StatusWindowController::windowDidLoad() { presentPromptWindow(*window()); }

void StatusWindowController::setUp(std::shared_ptr<VPNGUIConnection> newConnection, const std::string& newName,
                                   const std::string& server) {
  window();
  connection = std::move(newConnection);
  name = newName;
  manualDisconnect = false;
  if (titleField) titleField->setStringValue("Connecting to " + newName);
  if (descriptionField)
    descriptionField->setStringValue("Tamberlyn is establishing a VPN connection with the remote server \"" + server +
                                     "\". Please wait.");
  setStatus("Status: Connecting...");
  // Animations run on the main loop here; there is no separate animation thread to ask for.
  if (progressBar) progressBar->startAnimation();
}

void StatusWindowController::setStatus(const std::string& text) {
  if (statusField) statusField->setStringValue(text);
}

void StatusWindowController::update(const std::string& state) {
  if (state == "Connecting") {
    setStatus("Status: Connecting...");
  } else if (state == "Connected") {
    setStatus("Status: Connected");
    if (progressBar) progressBar->stopAnimation();
  } else if (state == manualDisconnectState) {
    manualDisconnect = true;
  } else if (state == "Disconnected") {
    setStatus("Status: Disconnected");
    if (progressBar) progressBar->stopAnimation();
    if (!manualDisconnect) showFailureAlert();
  } else if (state == "GET_CONFIG") {
    setStatus("Status: Getting configuration...");
  } else if (state == "AUTH") {
    setStatus("Status: Authenticating...");
  } else if (state == "ADD_ROUTES") {
    setStatus("Status: Adding routes...");
  }
}

void StatusWindowController::showFailureAlert() { showConnectionFailedAlert(connection, name.value_or("Unknown"), std::nullopt); }

void showConnectionFailedAlert(const std::shared_ptr<VPNGUIConnection>& connection, const std::string& shownName,
                               const std::optional<std::string>& reason) {
  const std::string title = shownName + " Couldn't Be Connected";
  const std::string message =
      "The connection \"" + shownName + "\" couldn't be connected. " +
      (reason ? "OpenVPN stopped before it reached the server:\n\n" + *reason + "\n\n"
              : std::string("The VPN server may be offline or an error may have occured. ")) +
      "More information is available in the log.";
  const bool oneTime = connection && connection->oneTimeConnection;
  // Posted, not run here: the state change that got here holds the connection's thread until it
  // returns, and a modal alert would keep it waiting for as long as the alert is up.
  platform::DispatchQueue::main()->async([failed = connection, title, message, oneTime] {
    std::optional<std::string> second;
    if (!oneTime) second = "View Log";
    std::pair<TamberlynUI::AlertResponse, bool> answer;
    corvantis::syncOnMain([&] { answer = TamberlynUI::showAlert(title, message, "OK", second); });
    if (answer.first == TamberlynUI::AlertResponse::firstButton) return;
    auto app = detailsApplication();
    if (!app.detailsWindow) return;
    showDetailsWindow();
    if (auto details = app.detailsWindow(); details && failed)
      corvantis::syncOnMain([&] { details->show(failed, true); });
  });
}

void StatusWindowController::cancelButtonClicked() {
  auto keep = shared_from_this();
  if (connection) connection->disconnect(true, cancelReason);
  close();
}

void StatusWindowController::followConnectionState(const std::shared_ptr<VPNGUIConnection>& connection, State state) {
  if (!connection) return;
  if (state == State::disconnected && connection->manuallyDisconnected && connection->statusWindow)
    connection->statusWindow->update(manualDisconnectState);
  if (state == State::connecting && !connection->statusWindow) {
    auto window = std::make_shared<StatusWindowController>();
    window->setUp(connection, connection->name(), connection->configuredServer().value_or(""));
    window->showWindow();
    connection->statusWindow = window;
  }
  if (auto window = connection->statusWindow) {
    window->update(VPNGUIConnection::rawValue(state));
    if (state == State::connected || state == State::disconnected) {
      window->close();
      connection->statusWindow.reset();
    }
  }
}

void StatusWindowController::forwardManagementState(const std::shared_ptr<VPNGUIConnection>& connection,
                                                    const std::string& state) {
  if (connection && connection->statusWindow) connection->statusWindow->update(state);
}

}  // namespace tamberlyn
