/*
 * Asks the user to pick one of the reported certificates and carries the pick back to the
 * connection. The constructor registers the builder that makes the window and its controls; setUp
 * then refills the pop-up for each request, storing each certificate's identifier text on its menu
 * item. The pop-up's selection is the only record of the choice: okButtonClicked reads the text
 * from it and sends it, while cancelButtonClicked disconnects, and both close the window.
 */
#include "Tamberlyn/Windows/PKCS11WindowController.hpp"

#include <algorithm>

#include "Tamberlyn/Connections/VPNGUIConnection.hpp"
#include "Tamberlyn/Shell/TamberlynMenuMetrics.hpp"
#include "Tamberlyn/Windows/CertificateMenuItemView.hpp"
#include "Tamberlyn/OpenVPN/PKCS11ID.hpp"
#include "Tamberlyn/Windows/PromptControls.hpp"
#include "Tamberlyn/Windows/TamberlynUI.hpp"
#include "platform/foundation/LocalizedString.hpp"
#include "platform/ui/Menu.hpp"
#include "platform/ui/PopUpButton.hpp"

namespace tamberlyn {

namespace {

std::shared_ptr<platform::Window> buildPKCS11Window(platform::WindowController& owner) {
  // The cast throws std::bad_cast for any other controller. The button actions capture this
  // reference without owning the controller, so they must not run after it is gone.
  auto& c = dynamic_cast<PKCS11WindowController&>(owner);
  auto window = prompt::window(440, 120);
  c.messageTextField = prompt::label(platform::localizedString("Choose the certificate to connect with:"),
                                     {20, 86, 400, 18});
  c.detectedNamesMenu = std::make_shared<platform::PopUpButton>(platform::Rect(20, 54, 400, 26));
  c.detectedNamesMenu->setMenu(platform::Menu::create());
  c.buttonOK = prompt::okButton([&c] { c.okButtonClicked(); });
  c.buttonCancel = prompt::cancelButton([&c] { c.cancelButtonClicked(); });
  for (const std::shared_ptr<platform::View>& v : std::initializer_list<std::shared_ptr<platform::View>>{
           c.messageTextField, c.detectedNamesMenu, c.buttonOK, c.buttonCancel})
    window->contentView()->addSubview(v);
  return window;
}

}  // namespace

// The comma expression registers the builder before the base class is constructed with the name.
PKCS11WindowController::PKCS11WindowController()
    : WindowController((prompt::registerResource(windowResourceName, buildPKCS11Window), windowResourceName)) {}

void PKCS11WindowController::windowDidLoad() {
  presentPromptWindow(*window());
  // layoutButtons reads the spacing, so it has to be set first.
  buttonSpacing = isGlassMenu() ? 8 : 0;
  layoutButtons();
}

void PKCS11WindowController::layoutButtons() {
  const auto& w = window();
  layoutButtonsFromRight(w.get(), {buttonOK, buttonCancel});
  if (buttonOK && buttonCancel) {
    auto frame = buttonCancel->frame();
    // Places Cancel again, measured from OK: with OK's left edge at 320, a Cancel 100 wide goes to
    // x = 212 at a spacing of 8, or 220 at 0.
    frame.origin.x = buttonOK->frame().minX() - buttonSpacing - frame.width();
    buttonCancel->setFrame(frame);
  }
}

std::string PKCS11WindowController::subtitle(const PKCS11ID& identity) {
  // Presence decides, not content: a model that is present but empty still wins over the token.
  if (identity.uri.model) return *identity.uri.model;
  if (identity.uri.token) return *identity.uri.token;
  if (identity.uri.manufacturer) return *identity.uri.manufacturer;
  return "Token";
}

void PKCS11WindowController::setUp(const std::shared_ptr<VPNGUIConnection>& newDelegate,
                                   const std::vector<std::shared_ptr<PKCS11ID>>& identities) {
  delegate = newDelegate;
  const auto& w = window();
  if (w) {
    w->setTitle(newDelegate ? promptWindowTitle(*newDelegate)
                            : "Tamberlyn - " + platform::localizedString("Unnamed Connection"));
  }
  auto menu = detectedNamesMenu ? detectedNamesMenu->menu() : nullptr;
  if (detectedNamesMenu && !menu) {
    menu = platform::Menu::create();
    detectedNamesMenu->setMenu(menu);
  }
  if (menu) menu->removeAllItems();
  // Drops the previous request's choice, which would otherwise outlive its removed item when the
  // new list is empty.
  if (detectedNamesMenu) detectedNamesMenu->selectItem(nullptr);
  if (identities.empty()) {
    if (detectedNamesMenu) detectedNamesMenu->setEnabled(false);
    if (buttonOK) buttonOK->setEnabled(false);
    return;
  }
  // A pop-up 400 wide gives rows of 400; one of 200 gives 320 and one of 900 gives 640.
  const double rowWidth =
      detectedNamesMenu ? std::clamp(detectedNamesMenu->bounds().width(), minimumRowWidth, maximumRowWidth)
                        : minimumRowWidth;
  if (detectedNamesMenu) detectedNamesMenu->setEnabled(true);
  if (buttonOK) buttonOK->setEnabled(true);
  if (!menu) return;

  // The controller owns the pop-up and so these items; a strong pointer in their actions would
  // form a cycle.
  std::weak_ptr<platform::WindowController> weak = weak_from_this();
  for (const auto& identity : identities) {
    if (!identity) continue;
    const std::string name = identity->displayName();
    auto item = platform::MenuItem::create(name, [weak](platform::MenuItem& chosen) {
      if (auto self = std::static_pointer_cast<PKCS11WindowController>(weak.lock()))
        self->certificateMenuItemSelected(chosen);
    });
    // OK sends this text and not the title, so certificates with equal names stay distinct. It
    // must be held as a std::string, the exact type okButtonClicked casts to.
    item->setRepresentedObject(identity->originalURIString);
    auto view = CertificateMenuItemView::create(rowWidth, name, subtitle(*identity));
    view->enclosingMenuItem = item;
    item->setView(view);
    item->setTarget(weak);
    menu->addItem(item);
  }
  detectedNamesMenu->selectItem(menu->itemAtIndex(0));
}

void PKCS11WindowController::certificateMenuItemSelected(platform::MenuItem& item) {
  if (detectedNamesMenu) detectedNamesMenu->selectItem(&item);
}

void PKCS11WindowController::okButtonClicked() {
  // Keeps the controller alive to the end of the call, even if the connection lets go of its
  // chooser while taking the answer.
  auto keep = shared_from_this();
  std::string answer;
  if (auto* item = detectedNamesMenu ? detectedNamesMenu->selectedMenuItem() : nullptr) {
    if (const auto* text = std::any_cast<std::string>(&item->representedObject())) answer = *text;
  }
  // With nothing selected the answer goes out as an empty string; with the connection gone the
  // window just closes.
  if (auto connection = delegate.lock()) connection->sendNeedString(answer, answerReference);
  close();
}

void PKCS11WindowController::cancelButtonClicked() {
  auto keep = shared_from_this();
  if (auto connection = delegate.lock()) connection->disconnect(true, cancelReason);
  close();
}

}  // namespace tamberlyn
