/*
 * Shows the system identity chosen for a VPN configuration, lets the user clear it or pick another
 * from the keychain, and reads and writes that choice. load() ends with an identity found in the
 * keychain, a cached certificate in its place, the stored command when neither is available, or
 * nothing. updateDisplay() draws from this state, so it has to run after each change. The picker
 * is a modal window that loadIdentityPickerWindow() must have built beforehand; its items carry
 * fingerprints, which are looked up in the keychain again on selection. save() writes the
 * identity, else the cached certificate, else removes both commands.
 */
#include "Tamberlyn/Editor/KeychainCertificateView.hpp"

#include <chrono>
#include <cmath>
#include <map>

#include "CorvantisCore/Configuration/VPNConfiguration.hpp"
#include "CorvantisCore/Core/SecureRandom.hpp"
#include "Tamberlyn/Connections/Keychain.hpp"
#include "Tamberlyn/Windows/AlertWindowController.hpp"
#include "Tamberlyn/Windows/CertificateMenuItemView.hpp"
#include "Tamberlyn/Windows/TamberlynUI.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/DateFormatting.hpp"
#include "platform/foundation/LocalizedString.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/PopUpButton.hpp"
#include "platform/ui/TextField.hpp"
#include "platform/ui/TrackingArea.hpp"
#include "platform/ui/Window.hpp"

namespace tamberlyn {

using corvantis::crypto::Certificate;
using platform::Color;
using platform::localizedString;
using platform::Rect;

namespace {

// The first command holds the fingerprint and an optional `token` word, the second the certificate
// itself as base64 DER. save() sets or removes them as a pair, so they describe the same
// certificate.
const char* const identityCommand = "system-identity";
const char* const cachedCommand = "system-identity-cached";

// The keychain's identities in all domains, in its own order.
corvantis::crypto::IdentityList keychainIdentities() { return Keychain::identities(KeychainDomain::all); }

// Asks the keychain anew on each call and takes the first match in its order, skipping null
// entries. Null means that no identity has this fingerprint.
std::shared_ptr<corvantis::crypto::Identity> firstMatching(const std::string& fingerprint) {
  for (const auto& identity : keychainIdentities())
    if (identity && identity->matchesFingerprint(fingerprint)) return identity;
  return nullptr;
}

std::optional<std::string> fingerprintOf(const std::shared_ptr<Certificate>& certificate) {
  if (!certificate) return std::nullopt;
  std::string fingerprint = certificate->sha256Fingerprint();
  // A SHA-256 digest has 32 bytes, so its hex form has 64 characters. Any other length counts as
  // no fingerprint, which keeps save() from writing an incomplete thumbprint.
  if (fingerprint.size() != 64) return std::nullopt;
  return fingerprint;
}

std::shared_ptr<platform::Image> templateAt12(const std::string& name) {
  auto image = platform::Image::systemImageNamed(name);
  // An unknown image name gives null, which is passed on to the caller.
  if (image) image->setSize({12, 12});
  return image;
}

}  // namespace

// --- the button ----------------------------------------------------------------------------------

KeychainCertificateButtonImage::KeychainCertificateButtonImage(Rect frame, std::function<void()> action)
    : ImageView(frame), buttonAction_(std::move(action)) {
  setWantsLayer(true);
  layer().cornerRadius = 5;
  updateBackground();
  updateTrackingAreas();
}

void KeychainCertificateButtonImage::updateTrackingAreas() {
  // The old area is removed first; otherwise each resize would leave one more area behind, each
  // reporting the mouse.
  if (trackingArea_) removeTrackingArea(trackingArea_.get());
  namespace O = platform::TrackingAreaOptions;
  trackingArea_ = std::make_shared<platform::TrackingArea>(visibleRect(), O::inVisibleRect | O::mouseEnteredAndExited |
                                                                              O::activeInActiveApp);
  addTrackingArea(trackingArea_);
}

void KeychainCertificateButtonImage::frameDidChange(platform::Size oldSize) {
  ImageView::frameDidChange(oldSize);
  updateTrackingAreas();
}

void KeychainCertificateButtonImage::mouseEntered(const platform::Event&) {
  mouseInside_ = true;
  updateBackground();
}

void KeychainCertificateButtonImage::mouseExited(const platform::Event&) {
  mouseInside_ = false;
  updateBackground();
}

// Only notes the press. The action waits for mouseUp(), so the user can still back out by dragging
// away.
void KeychainCertificateButtonImage::mouseDown(const platform::Event&) {
  mouseDown_ = true;
  updateBackground();
}

void KeychainCertificateButtonImage::mouseUp(const platform::Event&) {
  // Cleared before the action, which may run the modal picker: if the pointer leaves or enters
  // meanwhile, the button is no longer drawn as pressed.
  mouseDown_ = false;
  // A release outside the button does nothing, which is how a started click is cancelled.
  if (mouseInside_ && buttonAction_) {
    auto action = buttonAction_;  // the action may replace the view's contents
    action();
  }
  // The button is used again after the action returns, so the action has to leave the button
  // itself alive.
  updateBackground();
}

// A press with the pointer dragged outside is drawn like the idle state, because releasing there
// has no effect. The shade is 0.2 black when pressed inside, 0.1 when hovering and clear
// otherwise.
void KeychainCertificateButtonImage::updateBackground() {
  if (mouseInside_ && mouseDown_)
    layer().backgroundColor = Color::blackColor().withAlphaComponent(0.2);
  else if (mouseInside_)
    layer().backgroundColor = Color::blackColor().withAlphaComponent(0.1);
  else
    layer().backgroundColor = Color::clearColor();
  setNeedsDisplay();
}

// Adds the hover and press flags to the base text, so a dump shows the state that is otherwise
// visible only as a shade.
std::string KeychainCertificateButtonImage::dumpAttributes() const {
  std::string words = ImageView::dumpAttributes();
  if (mouseInside_) words += " inside";
  if (mouseDown_) words += " pressed";
  return words;
}

// --- the view ------------------------------------------------------------------------------------

KeychainCertificateView::KeychainCertificateView(Rect frame) : View(frame) { setUpView(); }

KeychainCertificateView::~KeychainCertificateView() = default;

// An identity from the keychain takes precedence over a cached certificate. Null makes
// updateDisplay() show the prompt to select one.
std::shared_ptr<Certificate> KeychainCertificateView::shownCertificate() const {
  if (identity) return identity->certificate();
  return cachedCertificate;
}

void KeychainCertificateView::setUpView() {
  // The child frames below are computed from the size at this moment, so the view needs its final
  // frame when it is constructed.
  const double W = frame().width(), H = frame().height();
  setWantsLayer(true);
  layer().cornerRadius = 5;
  layer().backgroundColor = Color::separatorColor();

  // Leaves 40 points at the left for the icon, 20 at the right for the button and a 1 point border
  // above and below. In a 300 by 34 frame the overlay is 240 by 32 and ends at x 280, and the
  // button starts at 281. It is added first, so the later subviews lie above it.
  overlayLayer = std::make_shared<platform::View>(Rect(40, 1, W - 60, H - 2));
  overlayLayer->setIdentifier("overlayLayer");
  overlayLayer->setWantsLayer(true);
  overlayLayer->layer().cornerRadius = 5;
  overlayLayer->layer().backgroundColor = Color::textBackgroundColor();
  addSubview(overlayLayer);

  // No system certificate artwork on Linux: the rows' certificate icon, which is also what
  // stands in for the PKCS#12 type's icon.
  certificateIconView = std::make_shared<platform::ImageView>(Rect(7, 4, 26, 26));
  certificateIconView->setImage(CertificateMenuItemView::certificateIcon());
  certificateIconView->setImageScaling(platform::ImageScaling::proportionallyUpOrDown);
  certificateIconView->setImageAlignment(platform::ImageAlignment::center);
  certificateIconView->setWantsLayer(true);
  addSubview(certificateIconView);

  // The callback holds a bare `this`, so the button must not call it after the view is gone.
  clearButton = std::make_shared<KeychainCertificateButtonImage>(Rect(W - 19, 1, 18, H - 2), [this] { clearButtonPressed(); });
  clearButton->setImageAlignment(platform::ImageAlignment::center);
  clearButton->setImageScaling(platform::ImageScaling::none);
  addSubview(clearButton);

  // Both images are loaded before the first updateDisplay(), which puts one of them on the button.
  clearImage = templateAt12("NSStopProgressTemplate");
  selectImage = templateAt12("NSAddTemplate");
  updateDisplay();
}

// Makes a plain, read-only label and adds it to the view at once. Its size is zero until
// updateDisplay() has set the text and fitted it. The x of 44 lies 4 points inside the overlay,
// which starts at 40.
std::shared_ptr<platform::TextField> KeychainCertificateView::makeField(const platform::Font& font, double y) {
  auto field = std::make_shared<platform::TextField>(Rect(44, y, 0, 0));
  field->setBezeled(false);
  field->setDrawsBackground(false);
  field->setEditable(false);
  field->setSelectable(false);
  field->setUsesSingleLineMode(true);
  field->setAlignment(platform::TextAlignment::left);
  field->setAutoresizingMask(platform::Autoresizing::maxXMargin | platform::Autoresizing::minYMargin);
  field->setFont(font);
  addSubview(field);
  return field;
}

void KeychainCertificateView::updateDisplay() {
  const double W = frame().width(), H = frame().height();
  // The width left for text once both side areas and the padding on either side are taken off.
  const double w = W - leftPaddedArea - rightPaddedArea - 2 * textPadding;
  // Sizes a field to its text and then caps the width: with 200 points available, a text of 250
  // becomes 200 wide and one of 120 stays at 120. The height is kept.
  auto fit = [w](platform::TextField& field) {
    field.sizeToFit();
    if (field.frame().width() > w) field.setFrameSize({w, field.frame().height()});
  };

  if (auto certificate = shownCertificate()) {
    // Fields are made when first needed and afterwards just filled, shown or hidden, so repeated
    // updates don't pile up subviews.
    if (!certificateNameField) {
      certificateNameField = makeField(platform::Font::boldSystemFont(11), certificateIconView ? certificateIconView->frame().y() : 0);
      certificateNameField->setLineBreakMode(platform::LineBreakMode::byTruncatingTail);
    }
    certificateNameField->setStringValue(certificate->commonName().value_or(localizedString("Identity")));
    certificateNameField->setHidden(false);
    fit(*certificateNameField);

    if (!expiryField) {
      // Placed at the lower end of the name field, whose height is zero until fit() has run. The
      // name therefore has to be set and fitted before this.
      expiryField = makeField(platform::Font::systemFont(10), certificateNameField->frame().maxY());
      expiryField->setTextColor(Color::secondaryLabelColor());
    }
    const auto notAfter = certificate->notAfter();
    // Gives the signature algorithm, a bar and the expiry date. A certificate without a readable
    // end date shows the word for unknown in place of the date.
    expiryField->setStringValue(std::string(displayName(certificate->signatureAlgorithm())) + " | " +
                                localizedString("Expires") + " " +
                                (notAfter ? platform::formatMediumDate(std::chrono::time_point_cast<std::chrono::microseconds>(*notAfter))
                                          : localizedString("Unknown")));
    expiryField->setHidden(false);
    fit(*expiryField);

    if (clearButton) clearButton->setImage(clearImage);
    if (certificateIconView) certificateIconView->setAlphaValue(1.0);
    if (instructionField) instructionField->setHidden(true);
  } else {
    // A stored identity that load() could not find, and for which no certificate was cached, has
    // nothing to display and so also ends up here.
    if (certificateNameField) certificateNameField->setHidden(true);
    if (expiryField) expiryField->setHidden(true);
    if (clearButton) clearButton->setImage(selectImage);
    if (certificateIconView) certificateIconView->setAlphaValue(0.5);
    if (!instructionField) {
      instructionField = makeField(platform::Font::systemFont(12), 0);
      instructionField->setTextColor(Color::secondaryLabelColor());
      instructionField->setLineBreakMode(platform::LineBreakMode::byTruncatingTail);
    }
    instructionField->setStringValue(localizedString("Select system identity..."));
    instructionField->setHidden(false);
    fit(*instructionField);
    // Centres the prompt using its fitted height, then moves it by one point. With a view height
    // of 34 and a field height of 16, the y is round(17 - 8) - 1 = 8.
    const double h = instructionField->frame().height();
    instructionField->setFrameOrigin({instructionField->frame().x(), std::round(H / 2 - h / 2) - 1});
  }
  setNeedsDisplay();
}

void KeychainCertificateView::load(const corvantis::VPNConfiguration& configuration) {
  // Everything is reset before the setting is read, so the early returns below leave nothing from
  // a configuration loaded earlier.
  identity.reset();
  cachedCertificate.reset();
  cachedOnToken = false;
  unfoundIdentity.reset();
  auto setting = readSystemIdentitySetting(configuration);
  if (!setting) {
    updateDisplay();
    return;
  }
  // The keychain is tried first even when the setting carries a cached certificate, since only a
  // real identity can replace the cached copy.
  if (auto found = firstMatching(setting->fingerprint)) {
    identity = found;
    updateDisplay();
    return;
  }
  // The identity may be absent for now, for example on a token that isn't plugged in. The cached
  // certificate still allows it to be shown, and the token flag is kept for save() to write back.
  if (setting->cachedCertificate) {
    cachedCertificate = setting->cachedCertificate;
    cachedOnToken = setting->onToken;
  } else {
    unfoundIdentity = configuration.getMetaCommand(identityCommand);
  }
  updateDisplay();
}

void KeychainCertificateView::save(corvantis::VPNConfiguration& configuration) const {
  // Returns false without touching the configuration when the certificate is missing or has no
  // usable fingerprint, so the caller can try the next source.
  auto write = [&](const std::shared_ptr<Certificate>& certificate, bool onToken) {
    auto fingerprint = fingerprintOf(certificate);
    if (!fingerprint) return false;
    // For an identity on a token the command gets two parameters, `thumbprint:` with the 64
    // characters and then `token`; otherwise just the first.
    std::vector<std::string> parameters{"thumbprint:" + *fingerprint};
    if (onToken) parameters.push_back("token");
    configuration.setMetaCommand(identityCommand, parameters);
    configuration.setMetaCommand(cachedCommand, {certificate->base64DER()});
    return true;
  };
  // The order matches shownCertificate(). If the identity can't be written, the cached certificate
  // is tried, and the removal below is reached only when neither was written.
  if (identity && write(identity->certificate(), identity->onToken())) return;
  if (cachedCertificate && write(cachedCertificate, cachedOnToken)) return;
  configuration.removeMetaCommand(identityCommand);
  configuration.removeMetaCommand(cachedCommand);
}

void KeychainCertificateView::clearIdentity() {
  unfoundIdentity.reset();
  identity.reset();
  // The token flag may keep its old value, because save() reads it only together with a cached
  // certificate.
  cachedCertificate.reset();
  updateDisplay();
}

void KeychainCertificateView::clearButtonPressed() {
  // One button has two roles, in step with its image: it opens the picker when there is nothing to
  // clear, and otherwise clears the choice.
  if (!identity && !cachedCertificate) {
    showIdentityPicker();
  } else {
    unfoundIdentity.reset();
    identity.reset();
    cachedCertificate.reset();
  }
  updateDisplay();
}

void KeychainCertificateView::showIdentityPicker() {
  // Without a window and menu built by loadIdentityPickerWindow() there is nothing to run, so only
  // the display is refreshed.
  auto menu = selectIdentityWindowMenu.lock();
  if (!selectIdentityWindow || !menu) {
    updateDisplay();
    return;
  }
  const auto identities = keychainIdentities();
  if (identities.empty()) {
    // The alert is queued, so the button's mouse handling can finish before it appears.
    platform::DispatchQueue::main()->async([] {
      AlertWindow::shared().show(localizedString("No System Identities Detected"),
                                 localizedString("No system identities could be found in the keyring. Please make sure "
                                                 "that the identity has been loaded in the keyring and try again."),
                                 std::nullopt, std::nullopt, std::nullopt, corvantis::Random::uuidString(), {});
    });
    return;
  }
  // Titles are counted before the menu is filled, so that the first of several equal ones gets a
  // suffix too. Two certificates called Office, with fingerprints starting 1a2b3c4d and 5e6f7a8b,
  // become `Office (1a2b3c4d)` and `Office (5e6f7a8b)`, while a unique title stays as it is.
  std::map<std::string, int> sharing;
  for (const auto& i : identities) ++sharing[i->certificate() ? i->certificate()->shortDescription() : std::string()];

  menu->removeAllItems();
  for (const auto& i : identities) {
    const auto& certificate = i->certificate();
    std::string title = certificate ? certificate->shortDescription() : std::string();
    auto fingerprint = fingerprintOf(certificate);
    if (sharing[title] > 1) {
      // Without a fingerprint this entry could not be told apart from the others with its title,
      // so it is left out.
      if (!fingerprint) continue;
      title += " (" + fingerprint->substr(0, 8) + ")";
    }
    menu->addItemWithTitle(title);
    auto* item = menu->itemAtIndex(menu->numberOfItems() - 1);
    // The value has to be a std::string, the type selectIdentityAction() casts to. An item without
    // a fingerprint keeps no value, and choosing it just closes the picker.
    if (item && fingerprint) item->representedObject = *fingerprint;
  }
  if (menu->numberOfItems() > 0) menu->selectItemAtIndex(0);
  // Blocks until closePicker() stops the modal loop, so the refresh after it already sees the
  // user's choice.
  platform::Application::shared().runModalForWindow(*selectIdentityWindow);
  updateDisplay();
}

void KeychainCertificateView::closePicker() {
  if (selectIdentityWindow) selectIdentityWindow->close();
  // Both Select and Cancel have to get here: closing the window alone is not relied on to end the
  // modal loop in showIdentityPicker().
  platform::Application::shared().stopModal();
}

void KeychainCertificateView::selectIdentityAction(platform::Control*) {
  if (!selectIdentityWindow) return;
  auto menu = selectIdentityWindowMenu.lock();
  const auto* item = menu ? menu->selectedItem() : nullptr;
  // Given a pointer, any_cast returns null for an empty or differently typed value instead of
  // throwing.
  const auto* fingerprint = item ? std::any_cast<std::string>(&item->representedObject) : nullptr;
  if (fingerprint) {
    // The keychain is searched again because it may have changed while the picker was open. If the
    // identity is gone, the previous choice stays and the picker closes.
    if (auto found = firstMatching(*fingerprint)) {
      unfoundIdentity.reset();
      identity = found;
      updateDisplay();
    }
  }
  closePicker();
}

// Closes the picker without touching the current choice.
void KeychainCertificateView::cancelIdentityWindow(platform::Control*) { closePicker(); }

// Assigns the same colors as setUpView(), so that they are resolved again for the new appearance.
// A color changed in one place has to be changed in the other.
void KeychainCertificateView::updateColors() {
  layer().backgroundColor = Color::separatorColor();
  if (overlayLayer) {
    overlayLayer->layer().backgroundColor = Color::textBackgroundColor();
    overlayLayer->setNeedsDisplay();
  }
  setNeedsDisplay();
}

void KeychainCertificateView::viewDidChangeEffectiveAppearance() {
  View::viewDidChangeEffectiveAppearance();
  updateColors();
}

// Builds the picker without showing it. The menu stays empty here, since showIdentityPicker()
// refills it each time.
void KeychainCertificateView::loadIdentityPickerWindow() {
  auto window = std::make_shared<platform::Window>(Rect(0, 0, 420, 120), platform::WindowStyleMask::titled);
  window->setTitle(localizedString("Select System Identity"));
  auto content = window->contentView();
  auto label = platform::TextField::labelWithString(localizedString("Identity:"));
  label->setFrame({20, 74, 70, 20});
  label->setAlignment(platform::TextAlignment::right);
  content->addSubview(label);
  auto menu = std::make_shared<platform::PopUpButton>(Rect(96, 70, 304, 26));
  menu->setIdentifier("selectIdentityWindowMenu");
  content->addSubview(menu);
  auto cancel = platform::Button::buttonWithTitle(localizedString("Cancel"),
                                                  [this](platform::Control& c) { cancelIdentityWindow(&c); });
  // This is the Escape key, and the carriage return below is the Return key, so the picker can be
  // used without the mouse.
  cancel->setKeyEquivalent("\033");
  cancel->setFrame({0, 14, 100, 28});
  auto select = platform::Button::buttonWithTitle(localizedString("Select"),
                                                  [this](platform::Control& c) { selectIdentityAction(&c); });
  select->setKeyEquivalent("\r");
  select->setFrame({0, 14, 100, 28});
  content->addSubview(cancel);
  content->addSubview(select);
  // Both buttons were given an x of 0 because their place is set here. The list runs from the
  // right, which puts Select at the outer edge and Cancel to its left.
  layoutButtonsFromRight(window.get(), {select, cancel});
  // The view keeps the window, whose content view owns the menu. The menu is therefore reached
  // through a pointer that has to be locked before use.
  selectIdentityWindow = window;
  selectIdentityWindowMenu = menu;
}

}  // namespace tamberlyn
