// The customer edition's progress window of one connection attempt: which connection connects
// to which server, a progress bar and a status line that follows the connection's states and the
// OpenVPN states, a Cancel button, and an alert that offers the log when the attempt ends in a
// disconnect nobody asked for. Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Tamberlyn/Connections/VPNGUIConnection.hpp"
#include "platform/ui/WindowController.hpp"

namespace platform {
class Button;
class ProgressIndicator;
class TextField;
}  // namespace platform

namespace tamberlyn {

// The alert of an attempt that failed: "<name> Couldn't Be Connected" with OpenVPN's reason
// when one is known, "OK" and, but for a one-time connection, "View Log", which opens the
// details window on the connection's log. Posted to the main queue; returns at once.
void showConnectionFailedAlert(const std::shared_ptr<VPNGUIConnection>& connection, const std::string& name,
                               const std::optional<std::string>& reason);

class StatusWindowController : public platform::WindowController {
 public:
  static constexpr const char* windowResourceName = "StatusWindow";
  static constexpr const char* cancelReason = "Status Window Cancel";
  static constexpr const char* manualDisconnectState = "ManualDisconnect";

  StatusWindowController();

  std::shared_ptr<platform::TextField> titleField, descriptionField, statusField;
  std::shared_ptr<platform::ProgressIndicator> progressBar;
  std::shared_ptr<platform::Button> cancelButton;
  std::shared_ptr<VPNGUIConnection> connection;
  std::optional<std::string> name;
  bool manualDisconnect = false;

  virtual void setUp(std::shared_ptr<VPNGUIConnection> connection, const std::string& name, const std::string& server);
  // A connection state's raw text, an OpenVPN state name or "ManualDisconnect"; compared exactly.
  virtual void update(const std::string& state);
  void cancelButtonClicked();

  // What a connection does with its status window after each change of its state: reports a
  // manual disconnect, makes and shows the window when an attempt starts, passes the state on,
  // and closes and forgets the window once the attempt has ended.
  static void followConnectionState(const std::shared_ptr<VPNGUIConnection>& connection, VPNGUIConnection::State state);
  // An OpenVPN state the connection reported, for its window if it has one.
  static void forwardManagementState(const std::shared_ptr<VPNGUIConnection>& connection, const std::string& state);

 protected:
  void windowDidLoad() override;

 private:
  void setStatus(const std::string& text);
  void showFailureAlert();
};

}  // namespace tamberlyn
