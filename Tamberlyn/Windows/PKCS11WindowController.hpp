// The chooser of a token certificate when OpenVPN asks which PKCS#11 identifier to use: a
// floating window with a pop-up of the certificates OpenVPN reported, OK and Cancel. OK sends
// the chosen entry's identifier text back as the answer to "pkcs11-id-request"; Cancel
// disconnects. The connection keeps one and sets it up again for every request. Main thread
// only.
//
//   if (!chooser) chooser = std::make_shared<PKCS11WindowController>();
//   chooser->setUp(connection, identities);   // identities may be empty
//   chooser->showWindow();
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/WindowController.hpp"

namespace platform {
class Button;
class MenuItem;
class PopUpButton;
class TextField;
}  // namespace platform

namespace tamberlyn {

class PKCS11ID;
class VPNGUIConnection;

class PKCS11WindowController : public platform::WindowController {
 public:
  static constexpr const char* windowResourceName = "Pkcs11Window";
  static constexpr const char* answerReference = "pkcs11-id-request";
  static constexpr const char* cancelReason = "PKCS#11 Cancel";
  static constexpr double minimumRowWidth = 320;
  static constexpr double maximumRowWidth = 640;

  PKCS11WindowController();

  std::shared_ptr<platform::PopUpButton> detectedNamesMenu;
  // The space between Cancel and OK.
  double buttonSpacing = 0;
  std::shared_ptr<platform::Button> buttonOK;
  std::shared_ptr<platform::Button> buttonCancel;
  std::shared_ptr<platform::TextField> messageTextField;
  // The connection owns the chooser; held weakly so that the two do not keep each other.
  std::weak_ptr<VPNGUIConnection> delegate;

  // Replaces the delegate and the whole list: the entries in the order given, the first
  // selected; an empty list disables the pop-up and OK.
  void setUp(const std::shared_ptr<VPNGUIConnection>& delegate, const std::vector<std::shared_ptr<PKCS11ID>>& identities);
  void certificateMenuItemSelected(platform::MenuItem& item);
  void okButtonClicked();
  void cancelButtonClicked();

  // "Token" when the URI names no model, token or manufacturer.
  static std::string subtitle(const PKCS11ID& identity);

 protected:
  void windowDidLoad() override;

 private:
  void layoutButtons();
};

}  // namespace tamberlyn
