// The controls' actions, which keep the dependent controls consistent while the sheet is up: the
// authentication views, the menus and ticks that enable other controls, the file buttons, and the
// detection of PKCS#11 certificate names.
#include "Tamberlyn/Editor/OpenVPNEditor.hpp"

#include <algorithm>
#include <any>
#include <filesystem>

#include "CorvantisCore/Core/DispatchHelpers.hpp"
#include "CorvantisCore/Core/Platform.hpp"
#include "Tamberlyn/Editor/PKCS11Listing.hpp"
#include "Tamberlyn/Editor/WarningIconView.hpp"
#include "Tamberlyn/Editor/internal/EditorControls.hpp"
#include "Tamberlyn/OpenVPN/PKCS11ID.hpp"
#include "Tamberlyn/Shell/Application.hpp"
#include "Tamberlyn/Windows/CertificateMenuItemView.hpp"
#include "Tamberlyn/Windows/TamberlynUI.hpp"
#include "platform/foundation/LocalizedString.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/Menu.hpp"
#include "platform/ui/OpenPanel.hpp"
#include "platform/ui/PathControl.hpp"
#include "platform/ui/TabView.hpp"
#include "platform/ui/Window.hpp"

namespace tamberlyn {

using platform::Box;
using platform::Button;
using platform::localizedString;
using platform::PathControl;
using platform::View;
using namespace editor;

namespace {

// Most actions here read a menu's index or a tick and set other controls to match, without looking
// at the sender, so they can also be called with null to bring the form up to date. They chain:
// selecting the authentication tab runs certAuthChanged(), which may run
// systemIdentityMethodChanged(). The indexes are positions in the menus, so reordering a menu's
// items means changing the cases here. PKCS#11 detection lists the certificates of each provider,
// fills a pop-up and runs its window modally; the window's own actions copy the chosen name into
// the form and end the modal run.
std::string trimmed(const std::string& s, const char* blanks) {
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// Both texts are used as localization keys here, so callers pass them untranslated.
void showEditorAlert(const std::string& title, const std::string& message) {
  corvantis::syncOnMain([&] { TamberlynUI::showAlert(localizedString(title), localizedString(message)); });
}

}  // namespace

// --- layouts ------------------------------------------------------------------------------------

void OpenVPNEditor::certAuthChanged(platform::Control*) {
  std::shared_ptr<View> view;
  std::weak_ptr<Box> tlsBox;
  double height = 270;
  bool identity = false;
  // The kind decides the view, the box for the extra authentication and the window height
  // together. Any index outside 0 to 3, no selection included, gets the static key view at height
  // 270.
  switch (selectedIndex(csCertTypeMenu)) {
    case 0: view = csSSLTLSView, tlsBox = csTlsAuthViewArea1, height = 412; break;
    case 1: view = csSSLTLSSystemIdentityView, tlsBox = csTlsAuthViewArea4, height = 444, identity = true; break;
    case 2: view = csSSLTLSPCKS11View, tlsBox = csTlsAuthViewArea3, height = 454; break;
    case 3: view = csSSLTLSPCKS12View, tlsBox = csTlsAuthViewArea2, height = 372; break;
    default: view = csStaticView; break;
  }
  showInBox(csCertViewArea, view);
  // The static key view has no place for the extra authentication.
  if (tlsBox.lock()) showInBox(tlsBox, csTlsAuthView);
  setWindowHeight(height, true);
  // This kind has a second menu inside its view, whose choice decides the inner view and where the
  // title and box of the extra authentication go.
  if (identity) systemIdentityMethodChanged(nullptr);
}

void OpenVPNEditor::tabViewDidSelectTabViewItem(platform::TabView& tabView, platform::TabViewItem* item) {
  if (!item) return;
  // The authentication tab has no fixed height: certAuthChanged() sets it from the chosen kind.
  // Tab 2 takes the default height.
  switch (tabView.indexOfTabViewItem(item)) {
    case 0: setWindowHeight(382, true); break;
    case 1: certAuthChanged(nullptr); break;
    case 3:
      dnsMenuChanged(nullptr);
      setWindowHeight(510, true);
      break;
    case 4: setWindowHeight(390, true); break;
    case 5: setWindowHeight(438, true); break;
    default: setWindowHeight(392, true); break;
  }
}

// --- control actions ----------------------------------------------------------------------------

void OpenVPNEditor::cancelEditor(platform::Control*) {
  // Keeps the editor alive until the window is closed, even if ending the sheet releases its last
  // other owner.
  auto keep = shared_from_this();
  if (auto parent = parentWindow.lock()) parent->endSheet(*editorWindow);
  editorWindow->close();
}

void OpenVPNEditor::systemIdentityMethodChanged(platform::Control*) {
  const bool match = selectedIndex(csSystemIdentityMethodMenu) == 1;
  showInBox(csSystemIdentityEmptyView, match ? csSystemIdentityMatchView : csSystemIdentityIDView);
  auto empty = need(csSystemIdentityEmptyView);
  auto title = need(csTlsAuthViewArea4Title);
  auto box = need(csTlsAuthViewArea4);
  if (!empty || !title || !box) return;
  // The title sits 26 or 16 below the origin of the inner view, and the box is placed so that its
  // y plus height is 6 more than the title's. With the inner view at y 200, a match, a title 17
  // high and a box 100 high, the title goes to 174 and the box to 97.
  const double titleY = empty->frame().y() - (match ? 26 : 16);
  title->setFrameOrigin({title->frame().x(), titleY});
  box->setFrameOrigin({box->frame().x(), titleY + title->frame().height() + 6 - box->frame().height()});
}

void OpenVPNEditor::extraAuthTypeMenuChanged(platform::Control*) {
  const int index = selectedIndex(csExtraAuthTypeMenu);
  auto direction = need(csTlsDirMenu);
  auto field = need(csExtraAuthKeyField);
  // Kinds 1 to 3 take a key file, but just kind 1 has a direction. For the others the direction
  // returns to its first item, so that an earlier choice does not linger in the disabled menu.
  const bool keyEnabled = index >= 1 && index <= 3;
  if (direction) {
    direction->setEnabled(index == 1);
    if (index != 1) direction->selectItemAtIndex(0);
  }
  if (field) field->setEnabled(keyEnabled);
  setEnabled(csExtraAuthKeyButton, keyEnabled);
}

void OpenVPNEditor::deviceTypeChanged(platform::Control*) {
  auto device = need(csDeviceMenu);
  // With "tap" the user may set both options, and csIPv6Option starts unticked on each call, so
  // code that wants it ticked must set it afterwards. Any other device fixes both as ticked and
  // disabled.
  if (device && device->titleOfSelectedItem() == "tap") {
    setEnabled(csDHCPOption, true);
    setEnabled(csIPv6Option, true);
    setState(csIPv6Option, false);
  } else {
    for (auto* b : {&csDHCPOption, &csIPv6Option}) {
      setEnabled(*b, false);
      setState(*b, true);
    }
  }
}

void OpenVPNEditor::pkcs11RetrievalChanged(platform::Control*) {
  auto menu = need(csPkcs11RetrievalMenu);
  // The test is on the item's exact title, so renaming the item without changing this text would
  // leave the name field and the detect button disabled.
  const bool byName = menu && menu->titleOfSelectedItem() == "Use certificate name below";
  if (auto f = need(csPkcs11NameField)) f->setEnabled(byName);
  setEnabled(csPkcs11NameDetectButton, byName);
}

void OpenVPNEditor::addPkcs11Provider(platform::Control*) {
  auto panel = platform::OpenPanel::openPanel();
  panel->setCanChooseFiles(true);
  panel->setCanChooseDirectories(true);
  panel->setAllowsMultipleSelection(false);
  panel->setDirectoryURL(std::filesystem::path("/usr/lib"));
  if (panel->runModal() != platform::ModalResponse::ok) return;
  auto url = panel->url();
  auto field = need(csPkcs11ProvidersField);
  if (!url || !field) return;
  // The quotes keep a path that contains spaces apart from the space that separates providers.
  const std::string quoted = "\"" + url->string() + "\"";
  const std::string current = field->stringValue();
  field->setStringValue(current.empty() ? quoted : current + " " + quoted);
}

void OpenVPNEditor::useProxyTicked(platform::Control*) {
  // Just the enabled state follows the tick; the entered values stay and are there again when it
  // is set.
  const bool on = isOn(csUseProxyOption);
  if (auto m = need(csProxyTypeMenu)) m->setEnabled(on);
  if (auto m = need(csProxyAuthMenu)) m->setEnabled(on);
  if (auto f = need(csProxyAddressField)) f->setEnabled(on);
  if (auto f = need(csProxyPortField)) f->setEnabled(on);
}

void OpenVPNEditor::proxyAuthChanged(platform::Control*) {
  auto address = need(csProxyAddressField);
  auto port = need(csProxyPortField);
  auto auth = need(csProxyAuthMenu);
  const int type = selectedIndex(csProxyTypeMenu);
  // Types 0 and 1 show the system's HTTP or SOCKS proxy, so their address and port are not
  // editable. Type 1 is therefore both system and SOCKS, and type 2 is neither.
  const bool system = type == 0 || type == 1;
  const bool socks = type != 0 && type != 2;
  if (address) address->setEnabled(!system);
  if (port) port->setEnabled(!system);
  if (auth) {
    for (int i : {2, 3})
      if (auto* item = auth->itemAtIndex(i)) item->hidden = socks, item->enabled = !socks;
    // Items 2 and 3 have just been hidden for SOCKS, so a selection on one of them moves to the
    // first item.
    if (socks && auth->indexOfSelectedItem() >= 2) auth->selectItemAtIndex(0);
    auth->setNeedsDisplay();
  }
  std::optional<corvantis::Platform::ProxyServer> proxy;
  if (system) proxy = corvantis::Platform::systemProxy(type == 0 ? "HTTP" : "SOCKS");
  // A type that is not the system's leaves proxy empty, as does a system without a proxy, and both
  // fields are then cleared. Values loaded from a configuration must be set after this call.
  if (address) address->setStringValue(proxy ? proxy->address : "");
  if (port) port->setStringValue(proxy ? std::to_string(proxy->port) : "");
}

void OpenVPNEditor::dnsMenuChanged(platform::Control*) {
  // Mode 3 alone disables the DNS controls; their contents are kept.
  const bool enabled = selectedIndex(csDNSModeMenu) != 3;
  if (auto f = need(csDNSServersField)) f->setEnabled(enabled);
  if (auto f = need(csDNSDomainsField)) f->setEnabled(enabled);
  setEnabled(csIgnoreServerDNSCheckbox, enabled);
}

void OpenVPNEditor::obfuscationMenuChanged(platform::Control*) {
  const int index = selectedIndex(csObfuscationMenu);
  if (index >= 1 && isOn(csUseProxyOption)) {
    setState(csUseProxyOption, false);
    useProxyTicked(nullptr);
  }
  if (auto f = need(csObfuscationKeyField)) f->setEnabled(index == 3 || index == 4);
}

void OpenVPNEditor::compatibilityMenuChanged(platform::Control*) {
  const int index = selectedIndex(csCompatibilityMenu);
  if (auto icon = need(csCompatibilityWarningIcon)) icon->setHidden(index != 2 && index != 3);
}

void OpenVPNEditor::selectFile(platform::Control* sender, const std::weak_ptr<PathControl>& pathControl) {
  auto* button = dynamic_cast<Button*>(sender);
  auto path = pathControl.lock();
  // A sender that is not a button, or a path control that is gone, makes this do nothing.
  if (!button || !path) return;
  chooseOrClearFile(*path, *button);
}

void OpenVPNEditor::chooseOrClearFile(PathControl& pathControl, Button& button) {
  // The button's title is the record of whether a file is set, so code that sets or removes the
  // path elsewhere must change the title with it.
  if (button.title() == localizedString("Clear")) {
    pathControl.setURL(std::nullopt);
    button.setTitle(selectTitle);
    return;
  }
  auto panel = platform::OpenPanel::openPanel();
  panel->setCanChooseFiles(true);
  panel->setCanChooseDirectories(false);
  panel->setAllowsMultipleSelection(false);
  // Cancelling returns before either is touched, which keeps path and title in step.
  if (panel->runModal() != platform::ModalResponse::ok) return;
  auto url = panel->url();
  if (!url) return;
  pathControl.setURL(*url);
  button.setTitle(localizedString("Clear"));
}

// --- PKCS#11 names ------------------------------------------------------------------------------

std::vector<std::shared_ptr<PKCS11ID>> OpenVPNEditor::listPKCS11IDs(const std::string& provider) {
  // The child gets the application's environment, so that a module finds its own settings.
  const auto result = corvantis::Platform::runProcessAndDisclaimResponsibility(
      Application::systemSupportFolder() / "tamberlyn_openvpn", std::vector<std::string>{"--show-pkcs11-ids", provider},
      std::nullopt, std::nullopt, listingTimeLimitSeconds, true);
  // A run ended by a signal (the time limit's among them) contributes nothing.
  if (!result.output || result.status == -1) return {};
  // An exit status other than -1 does not matter: a run that ended with an error code still has
  // its output parsed.
  return parsePKCS11Listing(*result.output);
}

void OpenVPNEditor::detectPkcs11Names(platform::Control*) {
  // The modal run at the end handles other events, during which the editor's last outside owner
  // could let go.
  auto keep = shared_from_this();
  auto field = need(csPkcs11ProvidersField);
  const std::string text = trimmed(field ? field->stringValue() : std::string(), " \t");
  if (text.empty()) {
    showEditorAlert("Please enter a PKCS11 provider",
                    "You must enter a PKCS11 provider before any certificate names can be detected.");
    return;
  }
  std::vector<std::shared_ptr<PKCS11ID>> found;
  // Providers run one after another, each with its own time limit, so three that do not answer
  // take about 90 seconds. A certificate reported by two of them is listed twice.
  for (const auto& provider : splitPKCS11Providers(text)) {
    auto some = listPKCS11IDs(provider);
    found.insert(found.end(), some.begin(), some.end());
  }
  if (found.empty()) {
    showEditorAlert("No PKCS11 names detected",
                    "No PKCS11 names could be detected. Please make sure the providor information is correct, the "
                    "device is connected, and that it is not currently in use by a VPN connection.");
    return;
  }
  auto popUp = need(detectPkcs11NamesWinMenu);
  // A pop-up 200 wide gives rows of 320, and one 800 wide gives 640.
  const double width = popUp ? std::clamp(popUp->bounds().width(), 320.0, 640.0) : 320.0;
  if (popUp) {
    auto menu = popUp->menu();
    if (!menu) popUp->setMenu(menu = platform::Menu::create());
    menu->removeAllItems();
    // The items belong to a window the editor owns, so a strong pointer in their actions would
    // keep the editor alive through itself.
    std::weak_ptr<OpenVPNEditor> self = weak_from_this();
    for (const auto& entry : found) {
      const std::string name = entry->displayName();
      const auto& uri = entry->uri;
      // The first of model, token and manufacturer that is present describes the entry, with
      // "Token" when none is.
      const std::string subtitle = uri.model ? *uri.model : uri.token ? *uri.token : uri.manufacturer ? *uri.manufacturer
                                                                                                       : "Token";
      auto item = platform::MenuItem::create(name, [self](platform::MenuItem& chosen) {
        if (auto e = self.lock()) e->certificateMenuItemSelected(chosen);
      });
      // selectDetectPkcs11NamesWin() reads this back as a std::string; with another type stored,
      // its cast would fail and the name would come out empty.
      item->setRepresentedObject(entry->originalURIString);
      auto view = CertificateMenuItemView::create(width, name, subtitle);
      view->enclosingMenuItem = item;
      item->setView(view);
      item->setTarget(self);
      menu->addItem(item);
    }
    // At least one entry was found, so item 0 exists, and confirming without a choice takes it.
    popUp->selectItem(menu->itemAtIndex(0));
  }
  // Does not return until closeDetectPkcs11NamesWin() stops the modal run.
  if (detectPkcs11NamesWin) platform::Application::shared().runModalForWindow(*detectPkcs11NamesWin);
}

void OpenVPNEditor::certificateMenuItemSelected(platform::MenuItem& item) {
  // Choosing a row changes just the pop-up; the form gets the name when the window is confirmed.
  if (auto popUp = need(detectPkcs11NamesWinMenu)) popUp->selectItem(&item);
}

void OpenVPNEditor::selectDetectPkcs11NamesWin(platform::Control* sender) {
  // Without a selected item the name stays empty, and the form's field is cleared.
  std::string name;
  if (auto popUp = need(detectPkcs11NamesWinMenu))
    if (auto* item = popUp->selectedMenuItem())
      if (const auto* text = std::any_cast<std::string>(&item->representedObject())) name = *text;
  setText(csPkcs11NameField, name);
  closeDetectPkcs11NamesWin(sender);
}

void OpenVPNEditor::closeDetectPkcs11NamesWin(platform::Control*) {
  if (detectPkcs11NamesWin) detectPkcs11NamesWin->close();
  // Closing the window is not enough: this ends the run that detectPkcs11Names() is waiting in.
  platform::Application::shared().stopModal();
}

}  // namespace tamberlyn
