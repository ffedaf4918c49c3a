// The editor's system identity: a bordered view showing the chosen certificate (icon, name,
// algorithm and expiry) or the prompt "Select system identity...", with a small button at its
// right edge that clears the choice or opens the picker of the keychain's identities. The
// choice is kept in the configuration as the meta commands "system-identity" and
// "system-identity-cached". Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvantisCrypto/Certificates/Identity.hpp"
#include "Tamberlyn/Editor/SystemIdentitySetting.hpp"
#include "platform/ui/ImageView.hpp"

namespace platform {
class Control;
class PopUpButton;
class TextField;
class TrackingArea;
class Window;
}  // namespace platform

namespace tamberlyn {

class KeychainCertificateView : public platform::View {
 public:
  // A small image that acts as a button: a darker background while the pointer is over it, and
  // darker still while pressed; a release inside runs the action.
  class KeychainCertificateButtonImage : public platform::ImageView {
   public:
    KeychainCertificateButtonImage(platform::Rect frame, std::function<void()> action);
    std::string className() const override { return "KeychainCertificateButtonImage"; }

    void updateTrackingAreas();
    void mouseEntered(const platform::Event& e) override;
    void mouseExited(const platform::Event& e) override;
    void mouseDown(const platform::Event& e) override;
    void mouseUp(const platform::Event& e) override;
    void updateBackground();

    const std::shared_ptr<platform::TrackingArea>& trackingArea() const { return trackingArea_; }
    bool mouseInside() const { return mouseInside_; }
    bool isMouseDown() const { return mouseDown_; }

    std::string dumpAttributes() const override;

   protected:
    void frameDidChange(platform::Size oldSize) override;

   private:
    std::shared_ptr<platform::TrackingArea> trackingArea_;
    bool mouseInside_ = false;
    bool mouseDown_ = false;
    std::function<void()> buttonAction_;
  };

  explicit KeychainCertificateView(platform::Rect frame = {});
  ~KeychainCertificateView() override;
  std::string className() const override { return "KeychainCertificateView"; }
  bool isFlipped() const override { return true; }

  // Starts from an empty choice, then takes the configuration's identity from the keychain, or
  // its cached certificate when the keychain no longer has it.
  void load(const corvantis::VPNConfiguration& configuration);
  // Writes both meta commands for the shown certificate, or removes them when there is none.
  void save(corvantis::VPNConfiguration& configuration) const;
  void setUpView();
  void updateDisplay();
  void clearIdentity();
  // Fills the picker's menu with the keychain's identities and runs it modally.
  void showIdentityPicker();
  void selectIdentityAction(platform::Control* sender = nullptr);
  void cancelIdentityWindow(platform::Control* sender = nullptr);
  void clearButtonPressed();
  void updateColors();
  void viewDidChangeEffectiveAppearance() override;

  // Builds the picker window and connects its outlets and actions to this view.
  void loadIdentityPickerWindow();

  // The state.
  std::shared_ptr<corvantis::crypto::Identity> identity;
  std::shared_ptr<corvantis::crypto::Certificate> cachedCertificate;
  bool cachedOnToken = false;
  // The loaded "system-identity" parameters when neither the keychain nor the cache has that
  // identity, until the user chooses or clears one: the editor keeps such a line as it was.
  std::optional<std::vector<std::string>> unfoundIdentity;
  // What is shown: the identity's certificate, else the cached one; null for neither.
  std::shared_ptr<corvantis::crypto::Certificate> shownCertificate() const;

  // The parts, made by setUpView and updateDisplay.
  std::shared_ptr<platform::TextField> certificateNameField;
  std::shared_ptr<platform::TextField> expiryField;
  std::shared_ptr<platform::TextField> instructionField;
  std::shared_ptr<KeychainCertificateButtonImage> clearButton;
  std::shared_ptr<platform::ImageView> certificateIconView;
  std::shared_ptr<platform::Image> clearImage;
  std::shared_ptr<platform::Image> selectImage;
  std::shared_ptr<platform::View> overlayLayer;
  double leftPaddedArea = 40;
  double rightPaddedArea = 20;
  double textPadding = 4;

  // The picker.
  std::shared_ptr<platform::Window> selectIdentityWindow;
  std::weak_ptr<platform::PopUpButton> selectIdentityWindowMenu;

 private:
  std::shared_ptr<platform::TextField> makeField(const platform::Font& font, double y);
  void closePicker();
};

using KeychainCertificateButtonImage = KeychainCertificateView::KeychainCertificateButtonImage;

}  // namespace tamberlyn
