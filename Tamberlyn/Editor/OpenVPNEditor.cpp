#include "Tamberlyn/Editor/OpenVPNEditor.hpp"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <span>
#include <tuple>

#include "CorvantisCore/Core/DispatchHelpers.hpp"
#include "CorvantisCore/Core/FileHelpers.hpp"
#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"
#include "CorvantisCore/Core/Platform.hpp"
#include "CorvantisCore/IP/IPNetwork.hpp"
#include "Tamberlyn/Editor/KeychainCertificateView.hpp"
#include "Tamberlyn/Editor/PKCS11Listing.hpp"
#include "Tamberlyn/Editor/WarningIconView.hpp"
#include "Tamberlyn/Connections/ConnectionFiles.hpp"
#include "Tamberlyn/Connections/VPNConnectionManager.hpp"
#include "Tamberlyn/OpenVPN/OpenVPNGUIConnection.hpp"
#include "Tamberlyn/OpenVPN/PKCS11ID.hpp"
#include "Tamberlyn/Preferences/PreferenceCells.hpp"
#include "Tamberlyn/Shell/Application.hpp"
#include "Tamberlyn/Windows/CertificateMenuItemView.hpp"
#include "Tamberlyn/Windows/TamberlynUI.hpp"
#include "platform/foundation/AtomicFile.hpp"
#include "platform/foundation/LocalizedString.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/Box.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/Menu.hpp"
#include "platform/ui/OpenPanel.hpp"
#include "platform/ui/PathControl.hpp"
#include "platform/ui/PopUpButton.hpp"
#include "platform/ui/ScrollView.hpp"
#include "platform/ui/TabView.hpp"
#include "platform/ui/TableView.hpp"
#include "platform/ui/TextField.hpp"
#include "platform/ui/TextLayout.hpp"
#include "platform/ui/TextView.hpp"
#include "platform/ui/Window.hpp"

namespace tamberlyn {

using platform::Box;
using platform::Button;
using platform::ControlState;
using platform::localizedString;
using platform::PathControl;
using platform::PopUpButton;
using platform::Rect;
using platform::TextField;
using platform::View;

namespace {

constexpr double editorWidth = 640;
const char* const selectTitle = "Select ...";

template <typename T>
std::shared_ptr<T> need(const std::weak_ptr<T>& outlet) {
  return outlet.lock();
}

void setState(const std::weak_ptr<Button>& b, bool on) {
  if (auto button = b.lock()) button->setState(on ? ControlState::on : ControlState::off);
}
void setEnabled(const std::weak_ptr<Button>& b, bool enabled) {
  if (auto button = b.lock()) button->setEnabled(enabled);
}
void setText(const std::weak_ptr<TextField>& f, const std::string& text) {
  if (auto field = f.lock()) field->setStringValue(text);
}
void select(const std::weak_ptr<PopUpButton>& m, int index) {
  if (auto menu = m.lock()) menu->selectItemAtIndex(index);
}
int selectedIndex(const std::weak_ptr<PopUpButton>& m) {
  auto menu = m.lock();
  return menu ? menu->indexOfSelectedItem() : -1;
}
bool isOn(const std::weak_ptr<Button>& b) {
  auto button = b.lock();
  return button && button->state() == ControlState::on;
}

// The top of a control's first line of text in its superview, for the controls the form labels.
// Labels and controls share the system font, so equal tops are equal baselines.
std::optional<double> textTop(const View& v) {
  const Rect f = v.frame();
  if (auto* t = dynamic_cast<const TextField*>(&v)) return f.y() + t->drawingRectForBounds(t->bounds()).maxY();
  const platform::Control* c = dynamic_cast<const PopUpButton*>(&v);
  if (!c) c = dynamic_cast<const PathControl*>(&v);
  if (!c) return std::nullopt;
  // Both draw one line centred in their height.
  return f.y() + f.height() / 2 + platform::TextLayout::measure(" ", c->font()).height / 2;
}

bool isLabel(const View& v) {
  auto* t = dynamic_cast<const TextField*>(&v);
  return t && !t->isEditable() && !t->isBezeled() && !t->isBordered();
}

// Moves each label of `pane` onto the baseline of the control to its right on its row.
void alignLabelsWithControls(View& pane) {
  for (const auto& label : pane.subviews()) {
    if (!isLabel(*label)) continue;
    const Rect l = label->frame();
    std::shared_ptr<View> beside;
    for (const auto& other : pane.subviews()) {
      const Rect o = other->frame();
      if (other == label || isLabel(*other) || o.x() < l.maxX() - 1 || o.maxY() <= l.y() || o.y() >= l.maxY()) continue;
      if (!textTop(*other)) continue;
      if (!beside || o.x() < beside->frame().x()) beside = other;
    }
    if (!beside) continue;
    label->setFrameOrigin({l.x(), l.y() + (*textTop(*beside) - *textTop(*label))});
  }
}

// Keeps the pane's controls at its top edge as it grows; the fill views take the extra height
// and what lies under them stays at the bottom.
void pinToTop(View& pane, const std::vector<std::shared_ptr<View>>& fill = {}) {
  double fillTop = 0;
  for (const auto& f : fill) fillTop = std::max(fillTop, f->frame().maxY());
  for (const auto& v : pane.subviews()) {
    if (std::find(fill.begin(), fill.end(), v) != fill.end())
      v->setAutoresizingMask(platform::Autoresizing::heightSizable);
    else if (v->frame().y() >= fillTop)
      v->setAutoresizingMask(platform::Autoresizing::minYMargin);
  }
}

// Shows `view` in `box`; the box's own content view is kept out of the way.
void showInBox(const std::weak_ptr<Box>& b, const std::shared_ptr<View>& view) {
  auto box = b.lock();
  if (!box || !view) return;
  if (box->contentView() == view) return;
  box->setContentView(view);
}

std::string trimmed(const std::string& s, const char* blanks) {
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

void showEditorAlert(const std::string& title, const std::string& message) {
  corvantis::syncOnMain([&] { TamberlynUI::showAlert(localizedString(title), localizedString(message)); });
}

// --- the window's builder ---------------------------------------------------------------------

struct Builder {
  std::weak_ptr<OpenVPNEditor> editor;

  template <typename Method>
  platform::Control::Action act(Method method) {
    std::weak_ptr<OpenVPNEditor> self = editor;
    return [self, method](platform::Control& sender) {
      if (auto e = self.lock()) ((*e).*method)(&sender);
    };
  }
  platform::Control::Action fileAction(std::weak_ptr<PathControl> OpenVPNEditor::*field) {
    std::weak_ptr<OpenVPNEditor> self = editor;
    return [self, field](platform::Control& sender) {
      if (auto e = self.lock()) e->selectFile(&sender, (*e).*field);
    };
  }

  static void label(View& in, const std::string& title, double x, double y, double width = 150) {
    auto l = TextField::labelWithString(localizedString(title));
    l->setFrame({x, y, width, 20});
    l->setAlignment(platform::TextAlignment::right);
    in.addSubview(l);
  }
  static std::shared_ptr<TextField> field(View& in, const std::string& id, double x, double y, double width = 260) {
    auto f = TextField::textFieldWithString("");
    f->setFrame({x, y, width, 22});
    f->setIdentifier(id);
    in.addSubview(f);
    return f;
  }
  static std::shared_ptr<PopUpButton> popUp(View& in, const std::string& id, double x, double y,
                                            const std::vector<std::string>& titles, double width = 220) {
    auto p = std::make_shared<PopUpButton>(Rect(x, y, width, 24));
    p->setIdentifier(id);
    for (const auto& t : titles) p->addItemWithTitle(localizedString(t));
    p->selectItemAtIndex(0);
    in.addSubview(p);
    return p;
  }
  static std::shared_ptr<Button> checkbox(View& in, const std::string& id, const std::string& title, double x,
                                          double y, platform::Control::Action action = {}) {
    auto c = Button::checkboxWithTitle(localizedString(title), std::move(action));
    c->setFrame({x, y, 280, 20});
    c->setIdentifier(id);
    in.addSubview(c);
    return c;
  }
  static std::shared_ptr<Box> box(View& in, const std::string& id, Rect frame) {
    auto b = std::make_shared<Box>(frame);
    b->setIdentifier(id);
    b->setTransparent(true);
    in.addSubview(b);
    return b;
  }
  // A labelled file field with its button.
  void file(View& in, const std::string& title, const std::string& id, double y, std::weak_ptr<PathControl>& fieldOut,
            std::weak_ptr<Button>& buttonOut, std::weak_ptr<PathControl> OpenVPNEditor::*outlet) {
    label(in, title, 0, y, 140);
    auto path = std::make_shared<PathControl>(Rect(148, y, 300, 22));
    path->setIdentifier(id);
    in.addSubview(path);
    auto button = Button::buttonWithTitle(localizedString(selectTitle), fileAction(outlet));
    button->setFrame({456, y - 3, 110, 28});
    button->setIdentifier(id + "Button");
    in.addSubview(button);
    fieldOut = path;
    buttonOut = button;
  }
  static std::shared_ptr<View> pane(double height) { return std::make_shared<View>(Rect(0, 0, 600, height)); }
};

}  // namespace

// --- lifecycle ----------------------------------------------------------------------------------

OpenVPNEditor::OpenVPNEditor() = default;
OpenVPNEditor::~OpenVPNEditor() = default;

std::shared_ptr<OpenVPNEditor> OpenVPNEditor::create() {
  auto editor = std::make_shared<OpenVPNEditor>();
  editor->loadEditorWindow();
  return editor;
}

void OpenVPNEditor::loadEditorWindow() {
  using E = OpenVPNEditor;
  Builder b{weak_from_this()};
  auto window = std::make_shared<platform::Window>(Rect(0, 0, editorWidth, 382), platform::WindowStyleMask::titled);
  window->setTitle(localizedString("Connection"));
  auto content = window->contentView();

  auto tabs = std::make_shared<platform::TabView>(Rect(10, 50, editorWidth - 20, 320));
  tabs->setIdentifier("csTabControl");
  // The tabs grow and shrink with the window, so their top stays at the window's top margin.
  tabs->setAutoresizingMask(platform::Autoresizing::heightSizable);
  content->addSubview(tabs);
  std::vector<std::shared_ptr<View>> panes;
  for (const char* title : {"General", "Authentication", "Options", "Networking", "Proxy", "Advanced"}) {
    auto item = std::make_shared<platform::TabViewItem>(title);
    item->setLabel(localizedString(title));
    auto view = Builder::pane(300);
    item->setView(view);
    tabs->addTabViewItem(item);
    panes.push_back(view);
  }
  std::weak_ptr<E> self = weak_from_this();
  tabs->delegate().didSelectTabViewItem = [self](platform::TabView& t, platform::TabViewItem& item) {
    if (auto e = self.lock()) e->tabViewDidSelectTabViewItem(t, &item);
  };
  csTabControl = tabs;

  // General.
  View& general = *panes[0];
  Builder::label(general, "Name:", 0, 260);
  csNameField = Builder::field(general, "csNameField", 158, 258);
  Builder::label(general, "Server address:", 0, 230);
  csAddressField = Builder::field(general, "csAddressField", 158, 228);
  Builder::label(general, "Port:", 0, 200);
  csPortField = Builder::field(general, "csPortField", 158, 198, 80);
  {
    auto protocol = Builder::popUp(general, "csProtocolMenu", 250, 196,
                                   {"TCP", "UDP", "TCP (IPv4)", "UDP (IPv4)", "TCP (IPv6)", "UDP (IPv6)"}, 160);
    for (int i = 0; i < protocol->numberOfItems(); ++i) protocol->itemAtIndex(i)->tag = i;
    csProtocolMenu = protocol;
  }
  Builder::label(general, "Device:", 0, 170);
  {
    auto device = std::make_shared<PopUpButton>(Rect(156, 166, 100, 24));
    device->setIdentifier("csDeviceMenu");
    device->addItemsWithTitles({"tun", "tap"});  // compared by title, never localised
    device->selectItemAtIndex(0);
    device->setAction(b.act(&E::deviceTypeChanged));
    general.addSubview(device);
    csDeviceMenu = device;
  }
  csDHCPOption = Builder::checkbox(general, "csDHCPOption", "Use DHCP", 270, 168);
  csIPv6Option = Builder::checkbox(general, "csIPv6Option", "Enable IPv6", 270, 144);
  csAutoConnectOption = Builder::checkbox(general, "csAutoConnectOption", "Reconnect automatically", 158, 110);
  csConnectOnOpenOption = Builder::checkbox(general, "csConnectOnOpenOption", "Connect on start", 158, 86);

  // Authentication.
  View& auth = *panes[1];
  Builder::label(auth, "Authentication:", 0, 270);
  {
    auto type = Builder::popUp(auth, "csCertTypeMenu", 158, 266,
                               {"SSL/TLS certificate", "System identity", "PKCS#11 token", "PKCS#12 file", "Static key"});
    type->setAction(b.act(&E::certAuthChanged));
    csCertTypeMenu = type;
  }
  csCertViewArea = Builder::box(auth, "csCertViewArea", Rect(0, 0, 600, 260));

  // The extra TLS authentication, moved between the boxes of the first four views.
  csTlsAuthView = Builder::pane(60);
  csTlsAuthView->setIdentifier("csTlsAuthView");
  {
    View& v = *csTlsAuthView;
    Builder::label(v, "TLS authentication:", 0, 34, 140);
    auto type = Builder::popUp(v, "csExtraAuthTypeMenu", 146, 32, {"None", "tls-auth", "tls-crypt", "tls-crypt-v2"}, 150);
    type->setAction(b.act(&E::extraAuthTypeMenuChanged));
    csExtraAuthTypeMenu = type;
    csTlsDirMenu = Builder::popUp(v, "csTlsDirMenu", 300, 32, {"No direction", "0", "1"}, 140);
    b.file(v, "Key:", "csExtraAuthKeyField", 4, csExtraAuthKeyField, csExtraAuthKeyButton, &E::csExtraAuthKeyField);
  }

  csSSLTLSView = Builder::pane(250);
  csSSLTLSView->setIdentifier("csSSLTLSView");
  b.file(*csSSLTLSView, "CA certificate:", "csCAField", 220, csCAField, csCAButton, &E::csCAField);
  b.file(*csSSLTLSView, "Certificate:", "csCertField", 190, csCertField, csCertButton, &E::csCertField);
  b.file(*csSSLTLSView, "Key:", "csKeyField", 160, csKeyField, csKeyButton, &E::csKeyField);
  csTlsAuthViewArea1 = Builder::box(*csSSLTLSView, "csTlsAuthViewArea1", Rect(0, 80, 600, 64));

  csSSLTLSSystemIdentityView = Builder::pane(250);
  csSSLTLSSystemIdentityView->setIdentifier("csSSLTLSSystemIdentityView");
  {
    View& v = *csSSLTLSSystemIdentityView;
    b.file(v, "CA certificate:", "csCAField3", 220, csCAField3, csCAButton3, &E::csCAField3);
    Builder::label(v, "Identity:", 0, 192, 140);
    auto method = Builder::popUp(v, "csSystemIdentityMethodMenu", 146, 188, {"Chosen identity", "Matching text"});
    method->setAction(b.act(&E::systemIdentityMethodChanged));
    csSystemIdentityMethodMenu = method;
    csSystemIdentityEmptyView = Builder::box(v, "csSystemIdentityEmptyView", Rect(146, 130, 420, 54));
    csSystemIdentityIDView = Builder::pane(50);
    csSystemIdentityIDView->setIdentifier("csSystemIdentityIDView");
    auto picker = std::make_shared<KeychainCertificateView>(Rect(0, 0, 400, 50));
    picker->setIdentifier("csSystemIdentitySelectedView");
    picker->setUpView();
    picker->loadIdentityPickerWindow();
    csSystemIdentityIDView->addSubview(picker);
    csSystemIdentitySelectedView = picker;
    csSystemIdentityMatchView = Builder::pane(50);
    csSystemIdentityMatchView->setIdentifier("csSystemIdentityMatchView");
    csSystemIdentityIDField = Builder::field(*csSystemIdentityMatchView, "csSystemIdentityIDField", 0, 14, 400);
    showInBox(csSystemIdentityEmptyView, csSystemIdentityIDView);
    // Beside the method, clear of the title and box that move under the identity.
    csSystemIdentityTokenCheckbox =
        Builder::checkbox(v, "csSystemIdentityTokenCheckbox", "Identity is on a token", 380, 190);
    csSystemIdentityTokenCheckbox.lock()->sizeToFit();
    auto title = TextField::labelWithString(localizedString("TLS authentication"));
    title->setIdentifier("csTlsAuthViewArea4Title");
    title->setFrame({0, 114, 300, 16});
    v.addSubview(title);
    csTlsAuthViewArea4Title = title;
    // Taller than the TLS view by the title's height and gaps: the box's top comes 6 points
    // above the title, and the view stays at the box's bottom, under the title.
    csTlsAuthViewArea4 = Builder::box(v, "csTlsAuthViewArea4", Rect(0, 34, 600, 86));
  }

  csSSLTLSPCKS11View = Builder::pane(250);
  csSSLTLSPCKS11View->setIdentifier("csSSLTLSPCKS11View");
  {
    View& v = *csSSLTLSPCKS11View;
    b.file(v, "CA certificate:", "csCAField2", 220, csCAField2, csCAButton2, &E::csCAField2);
    Builder::label(v, "Providers:", 0, 192, 140);
    csPkcs11ProvidersField = Builder::field(v, "csPkcs11ProvidersField", 148, 190, 300);
    auto add = Button::buttonWithTitle(localizedString("Add ..."), b.act(&E::addPkcs11Provider));
    add->setFrame({456, 187, 110, 28});
    add->setIdentifier("addPkcs11ProviderButton");
    v.addSubview(add);
    Builder::label(v, "Certificate:", 0, 162, 140);
    auto retrieval = Builder::popUp(v, "csPkcs11RetrievalMenu", 146, 158,
                                    {"Use certificate name below", "Choose when connecting"}, 300);
    retrieval->setAction(b.act(&E::pkcs11RetrievalChanged));
    csPkcs11RetrievalMenu = retrieval;
    csPkcs11NameField = Builder::field(v, "csPkcs11NameField", 148, 130, 300);
    auto detect = Button::buttonWithTitle(localizedString("Detect"), b.act(&E::detectPkcs11Names));
    detect->setFrame({456, 127, 110, 28});
    detect->setIdentifier("csPkcs11NameDetectButton");
    v.addSubview(detect);
    csPkcs11NameDetectButton = detect;
    csTlsAuthViewArea3 = Builder::box(v, "csTlsAuthViewArea3", Rect(0, 50, 600, 64));
  }

  csSSLTLSPCKS12View = Builder::pane(250);
  csSSLTLSPCKS12View->setIdentifier("csSSLTLSPCKS12View");
  b.file(*csSSLTLSPCKS12View, "CA certificate:", "csCAField4", 220, csCAField4, csCAButton4, &E::csCAField4);
  b.file(*csSSLTLSPCKS12View, "PKCS#12 file:", "csPcks12Field", 190, csPcks12Field, csPcks12Button, &E::csPcks12Field);
  csTlsAuthViewArea2 = Builder::box(*csSSLTLSPCKS12View, "csTlsAuthViewArea2", Rect(0, 110, 600, 64));

  csStaticView = Builder::pane(250);
  csStaticView->setIdentifier("csStaticView");
  b.file(*csStaticView, "Static key:", "csSecretField", 220, csSecretField, csSecretButton, &E::csSecretField);
  Builder::label(*csStaticView, "Key direction:", 0, 192, 140);
  csSecretDirMenu = Builder::popUp(*csStaticView, "csSecretDirMenu", 146, 188, {"No direction", "0", "1"}, 150);

  showInBox(csCertViewArea, csSSLTLSView);
  showInBox(csTlsAuthViewArea1, csTlsAuthView);

  // Options.
  View& options = *panes[2];
  Builder::label(options, "Ping:", 0, 270);
  csPingField = Builder::field(options, "csPingField", 158, 268, 80);
  {
    auto l = TextField::labelWithString(localizedString("Restart after:"));
    l->setIdentifier("csPingRestartLabel");
    l->setFrame({250, 270, 110, 20});
    options.addSubview(l);
    csPingRestartLabel = l;
  }
  csPingRestartField = Builder::field(options, "csPingRestartField", 366, 268, 80);
  csPersistTunOption = Builder::checkbox(options, "csPersistTunOption", "Persist tunnel", 20, 236);
  csPersistKeyOption = Builder::checkbox(options, "csPersistKeyOption", "Persist key", 20, 212);
  csPersistLocalIPOption = Builder::checkbox(options, "csPersistLocalIPOption", "Persist local address", 20, 188);
  csPersistRemoteIPOption = Builder::checkbox(options, "csPersistRemoteIPOption", "Persist remote address", 20, 164);
  csAuthenticationOption =
      Builder::checkbox(options, "csAuthenticationOption", "User name and password", 310, 236);
  csNoBindOption = Builder::checkbox(options, "csNoBindOption", "Do not bind a local port", 310, 212);
  csPullOption = Builder::checkbox(options, "csPullOption", "Pull options from the server", 310, 188);
  csNsCertTypeServerOption =
      Builder::checkbox(options, "csNsCertTypeServerOption", "Require a server certificate", 310, 164);
  Builder::label(options, "Compression:", 0, 126);
  csCompressionMenu = Builder::popUp(options, "csCompressionMenu", 156, 122,
                                     {"Automatic", "LZ4", "LZ4 v2", "LZO", "Stub", "Stub v2", "None"});
  Builder::label(options, "Compatibility:", 0, 96);
  {
    auto compat = Builder::popUp(options, "csCompatibilityMenu", 156, 92, {"None", "2.5.0", "2.4.0", "2.3.0"});
    compat->setAction(b.act(&E::compatibilityMenuChanged));
    csCompatibilityMenu = compat;
    auto icon = std::make_shared<CompatibilityWarningIconView>(Rect(382, 94, 20, 20));
    icon->setIdentifier("csCompatibilityWarningIcon");
    options.addSubview(icon);
    csCompatibilityWarningIcon = icon;
  }

  // Networking and DNS.
  View& net = *panes[3];
  Builder::label(net, "Send traffic:", 0, 270);
  csAllTrafficMenu = Builder::popUp(net, "csAllTrafficMenu", 156, 266,
                                    {"Only routes below", "All (IPv4 and IPv6)", "All IPv4", "All IPv6"});
  {
    auto table = std::make_shared<platform::TableView>(Rect(20, 192, 560, 68));
    table->setIdentifier("csRouteTable");
    for (const char* id : {"ip", "routecolumn", "maskcolumn", "gatewaycolumn", "metriccolumn"})
      table->addTableColumn(std::make_shared<platform::TableColumn>(id, 110));
    net.addSubview(table);
    csRouteTable = table;
    // Add and delete under the list; both always enabled (a delete without a selection does
    // nothing).
    const auto routeAction = [self](void (RouteTable::*method)(platform::Control*)) {
      return [self, method](platform::Control& sender) {
        if (auto e = self.lock(); e && e->routeListObject) ((*e->routeListObject).*method)(&sender);
      };
    };
    auto add = SmallSquareButtonCell::buttonWithTitle("+", routeAction(&RouteTable::addItem));
    add->setFrame({20, 169, 32, 22});
    add->setIdentifier("csAddRouteButton");
    net.addSubview(add);
    auto remove = SmallSquareButtonCell::buttonWithTitle("−", routeAction(&RouteTable::deleteItem));
    remove->setFrame({54, 169, 32, 22});
    remove->setIdentifier("csDeleteRouteButton");
    net.addSubview(remove);
  }
  {
    auto l = TextField::labelWithString(localizedString("Default gateway:"));
    l->setIdentifier("csDefaultGatewayLabel");
    l->setFrame({0, 140, 150, 20});
    net.addSubview(l);
    csDefaultGatewayLabel = l;
  }
  csDefaultGatewayField = Builder::field(net, "csDefaultGatewayField", 158, 138, 160);
  Builder::label(net, "Tunnel MTU:", 330, 140, 100);
  csTunMTUField = Builder::field(net, "csTunMTUField", 436, 138, 80);
  Builder::label(net, "Fragment:", 0, 112);
  csFragmentationField = Builder::field(net, "csFragmentationField", 158, 110, 80);
  Builder::label(net, "Shaper:", 240, 112, 80);
  csShaperField = Builder::field(net, "csShaperField", 326, 110, 80);
  Builder::label(net, "Inactive:", 410, 112, 80);
  csInactiveField = Builder::field(net, "csInactiveField", 496, 110, 80);
  Builder::label(net, "DNS:", 0, 80);
  {
    auto dns = Builder::popUp(net, "csDNSModeMenu", 156, 76, {"Automatic", "Full", "Split", "Off"}, 196);
    dns->setAction(b.act(&E::dnsMenuChanged));
    csDNSModeMenu = dns;
  }
  Builder::label(net, "DNS servers:", 0, 50);
  csDNSServersField = Builder::field(net, "csDNSServersField", 158, 48, 400);
  Builder::label(net, "DNS domains:", 0, 22);
  csDNSDomainsField = Builder::field(net, "csDNSDomainsField", 158, 20, 400);
  csIgnoreServerDNSCheckbox =
      Builder::checkbox(net, "csIgnoreServerDNSCheckbox", "Ignore the server's DNS settings", 362, 78);

  // Proxy and obfuscation.
  View& proxy = *panes[4];
  csUseProxyOption = Builder::checkbox(proxy, "csUseProxyOption", "Use a proxy", 20, 270, b.act(&E::useProxyTicked));
  Builder::label(proxy, "Proxy:", 0, 240);
  {
    auto type = Builder::popUp(proxy, "csProxyTypeMenu", 156, 236,
                               {"System HTTP proxy", "System SOCKS proxy", "HTTP proxy", "SOCKS proxy"});
    type->setAction(b.act(&E::proxyAuthChanged));
    csProxyTypeMenu = type;
  }
  Builder::label(proxy, "Address:", 0, 210);
  csProxyAddressField = Builder::field(proxy, "csProxyAddressField", 158, 208);
  Builder::label(proxy, "Port:", 0, 180);
  csProxyPortField = Builder::field(proxy, "csProxyPortField", 158, 178, 80);
  Builder::label(proxy, "Authentication:", 0, 150);
  csProxyAuthMenu = Builder::popUp(proxy, "csProxyAuthMenu", 156, 146, {"None", "Automatic", "Basic", "NTLM"});
  Builder::label(proxy, "Obfuscation:", 0, 100);
  {
    auto obfs = Builder::popUp(proxy, "csObfuscationMenu", 156, 96, {"None", "obfs2", "obfs3", "ScrambleSuit", "obfs4"});
    obfs->setAction(b.act(&E::obfuscationMenuChanged));
    csObfuscationMenu = obfs;
  }
  Builder::label(proxy, "Key:", 0, 70);
  csObfuscationKeyField = Builder::field(proxy, "csObfuscationKeyField", 158, 68, 400);

  // Scripts and advanced commands.
  View& advanced = *panes[5];
  b.file(advanced, "Before connecting:", "csBeforeConnectScriptField", 270, csBeforeConnectScriptField,
         csBeforeConnectScriptButton, &E::csBeforeConnectScriptField);
  b.file(advanced, "When connected:", "csConnectedScriptField", 240, csConnectedScriptField,
         csConnectedScriptButton, &E::csConnectedScriptField);
  b.file(advanced, "When disconnected:", "csDisonnectedScriptField", 210, csDisonnectedScriptField,
         csDisonnectedScriptButton, &E::csDisonnectedScriptField);
  // In a scroll view, so that the commands' box keeps its height whatever their length.
  auto advancedScroll = std::make_shared<platform::ScrollView>(Rect(20, 10, 560, 180));
  advancedScroll->setHasVerticalScroller(true);
  advancedScroll->setBorderType(platform::BorderType::bezelBorder);
  csAdvancedCmdsField = std::make_shared<platform::TextView>(Rect(0, 0, 560, 180));
  csAdvancedCmdsField->setIdentifier("csAdvancedCmdsField");
  advancedScroll->setDocumentView(csAdvancedCmdsField);
  advanced.addSubview(advancedScroll);

  auto cancel = Button::buttonWithTitle(localizedString("Cancel"), b.act(&E::cancelEditor));
  cancel->setKeyEquivalent("\033");
  cancel->setFrame({0, 12, 100, 28});
  cancel->setIdentifier("csCancelButton");
  auto save = Button::buttonWithTitle(localizedString("Save"), b.act(&E::saveEditor));
  save->setKeyEquivalent("\r");
  save->setFrame({0, 12, 100, 28});
  save->setIdentifier("csSaveButton");
  content->addSubview(cancel);
  content->addSubview(save);
  csCancelButton = cancel;
  csSaveButton = save;

  for (View* v : {&general, &auth, &options, &net, &proxy, &advanced, csTlsAuthView.get(), csSSLTLSView.get(),
                  csSSLTLSSystemIdentityView.get(), csSSLTLSPCKS11View.get(), csSSLTLSPCKS12View.get(),
                  csStaticView.get()})
    alignLabelsWithControls(*v);
  for (View* v : {&general, &auth, &options, &proxy}) pinToTop(*v);
  if (auto table = csRouteTable.lock()) pinToTop(net, {table});
  pinToTop(advanced, {advancedScroll});

  editorWindow = window;
  routeListObject = RouteTable::create();
  buildPkcs11NamesWindow();
}

void OpenVPNEditor::buildPkcs11NamesWindow() {
  std::weak_ptr<OpenVPNEditor> self = weak_from_this();
  auto window = std::make_shared<platform::Window>(Rect(0, 0, 680, 120), platform::WindowStyleMask::titled);
  window->setTitle(localizedString("PKCS11 Names"));
  auto content = window->contentView();
  auto menu = std::make_shared<PopUpButton>(Rect(20, 64, 640, CertificateMenuItemView::rowHeight));
  menu->setIdentifier("detectPkcs11NamesWinMenu");
  menu->setMenu(platform::Menu::create());
  content->addSubview(menu);
  auto cancel = Button::buttonWithTitle(localizedString("Cancel"), [self](platform::Control& c) {
    if (auto e = self.lock()) e->closeDetectPkcs11NamesWin(&c);
  });
  cancel->setKeyEquivalent("\033");
  cancel->setFrame({0, 12, 100, 28});
  auto ok = Button::buttonWithTitle(localizedString("OK"), [self](platform::Control& c) {
    if (auto e = self.lock()) e->selectDetectPkcs11NamesWin(&c);
  });
  ok->setKeyEquivalent("\r");
  ok->setFrame({0, 12, 100, 28});
  content->addSubview(cancel);
  content->addSubview(ok);
  layoutButtonsFromRight(window.get(), {ok, cancel});
  detectPkcs11NamesWin = window;
  detectPkcs11NamesWinMenu = menu;
}

// --- entry points -------------------------------------------------------------------------------

void OpenVPNEditor::editNewConnection(std::shared_ptr<platform::Window> parent) {
  // 1. General settings.
  setText(csNameField, localizedString("My Connection"));
  setText(csAddressField, "");
  setText(csPortField, "1194");
  if (auto m = need(csProtocolMenu)) m->selectItemWithTag(1);
  if (auto m = need(csDeviceMenu)) m->selectItemWithTitle("tun");
  setState(csDHCPOption, true);
  setEnabled(csDHCPOption, false);
  setState(csIPv6Option, true);
  setEnabled(csIPv6Option, false);
  setState(csAutoConnectOption, true);
  setState(csConnectOnOpenOption, false);

  // 2. Authentication view.
  showInBox(csCertViewArea, csSSLTLSView);
  select(csCertTypeMenu, 0);
  showInBox(csTlsAuthViewArea1, csTlsAuthView);

  // 3. Files.
  for (auto [field, button] : {std::pair{&csCAField, &csCAButton}, {&csCertField, &csCertButton},
                               {&csKeyField, &csKeyButton}, {&csExtraAuthKeyField, &csExtraAuthKeyButton},
                               {&csSecretField, &csSecretButton}, {&csPcks12Field, &csPcks12Button},
                               {&csCAField4, &csCAButton4}, {&csCAField2, &csCAButton2}, {&csCAField3, &csCAButton3},
                               {&csBeforeConnectScriptField, &csBeforeConnectScriptButton},
                               {&csConnectedScriptField, &csConnectedScriptButton},
                               {&csDisonnectedScriptField, &csDisonnectedScriptButton}}) {
    if (auto f = field->lock()) f->setURL(std::nullopt);
    if (auto bt = button->lock()) bt->setTitle(localizedString(selectTitle));
  }
  select(csExtraAuthTypeMenu, 0);
  extraAuthTypeMenuChanged(nullptr);
  select(csSecretDirMenu, 0);

  // 4. PKCS#11.
  setText(csPkcs11ProvidersField, "");
  setText(csPkcs11NameField, "");
  select(csPkcs11RetrievalMenu, 0);
  if (auto f = need(csPkcs11NameField)) f->setEnabled(true);
  setEnabled(csPkcs11NameDetectButton, true);

  // 5. System identity.
  select(csSystemIdentityMethodMenu, 0);
  systemIdentityMethodChanged(nullptr);
  if (auto picker = need(csSystemIdentitySelectedView)) picker->clearIdentity();
  setText(csSystemIdentityIDField, "");
  setState(csSystemIdentityTokenCheckbox, false);

  // 6. Options.
  setText(csPingField, "");
  setText(csPingRestartField, "");
  setState(csPersistTunOption, true);
  setState(csPersistKeyOption, true);
  setState(csPersistLocalIPOption, false);
  setState(csPersistRemoteIPOption, false);
  setState(csAuthenticationOption, false);
  setState(csNoBindOption, true);
  setState(csPullOption, true);
  setState(csNsCertTypeServerOption, false);
  select(csCompressionMenu, 0);
  select(csCompatibilityMenu, 0);
  compatibilityMenuChanged(nullptr);

  // 7. Routes.
  routeList_ = RouteList{};
  if (routeListObject) {
    routeListObject->set(weak_from_this(), csRouteTable.lock());
    if (auto t = need(csRouteTable)) t->reloadData();
  }

  // 8. Networking, DNS, proxy, obfuscation, advanced.
  select(csAllTrafficMenu, 0);
  for (auto* f : {&csDefaultGatewayField, &csTunMTUField, &csFragmentationField, &csShaperField, &csInactiveField,
                  &csDNSServersField, &csDNSDomainsField})
    setText(*f, "");
  select(csDNSModeMenu, 0);
  // The rules of both menus run here too, so that a previous edit's "off" DNS or SOCKS proxy
  // leaves no disabled field or hidden authentication item behind.
  dnsMenuChanged(nullptr);
  setState(csIgnoreServerDNSCheckbox, false);
  setState(csUseProxyOption, false);
  select(csProxyTypeMenu, 2);
  select(csProxyAuthMenu, 0);
  proxyAuthChanged(nullptr);
  setText(csProxyAddressField, "");
  setText(csProxyPortField, "");
  if (auto m = need(csProxyTypeMenu)) m->setEnabled(false);
  if (auto m = need(csProxyAuthMenu)) m->setEnabled(false);
  if (auto f = need(csProxyAddressField)) f->setEnabled(false);
  if (auto f = need(csProxyPortField)) f->setEnabled(false);
  select(csObfuscationMenu, 0);
  setText(csObfuscationKeyField, "");
  if (auto f = need(csObfuscationKeyField)) f->setEnabled(false);
  if (csAdvancedCmdsField) {
    csAdvancedCmdsField->setString("");
    csAdvancedCmdsField->setAutomaticQuoteSubstitutionEnabled(false);
    csAdvancedCmdsField->setAutomaticDashSubstitutionEnabled(false);
  }

  // 9.
  newConnectionFlag = true;
  connection.reset();
  parentWindow = parent;
  presentEditor();
}

void OpenVPNEditor::presentEditor() {
  if (auto checkbox = need(csIgnoreServerDNSCheckbox)) {
    checkbox->sizeToFit();
    const Rect f = checkbox->frame();
    // Its frame is in the pane's coordinates, so the pane's width is its limit.
    const View* pane = checkbox->superview();
    if (f.x() + f.width() > (pane ? pane->frame().width() : editorWindow->frame().width()))
      if (auto menu = need(csAllTrafficMenu)) checkbox->setFrameOrigin({menu->frame().x(), f.y()});
  }
  layoutButtonsFromRight(editorWindow.get(), {csSaveButton.lock(), csCancelButton.lock()});
  setWindowHeight(382, false);
  if (auto tabs = need(csTabControl)) tabs->selectFirstTabViewItem();
  if (auto parent = parentWindow.lock()) parent->beginSheet(*editorWindow);
}

void OpenVPNEditor::switchOffSubstitutions() {
  if (!csAdvancedCmdsField) return;
  csAdvancedCmdsField->setAutomaticQuoteSubstitutionEnabled(false);
  csAdvancedCmdsField->setAutomaticDashSubstitutionEnabled(false);
  csAdvancedCmdsField->setAutomaticTextReplacementEnabled(false);
}

void OpenVPNEditor::editConnection(std::shared_ptr<OpenVPNGUIConnection> edited,
                                   std::shared_ptr<platform::Window> parent) {
  if (!edited || !edited->openVPNConfiguration) return;
  const corvantis::OpenVPNConfiguration& configuration = *edited->openVPNConfiguration;
  const std::filesystem::path folder = configuration.parentDirectoryURL().value_or(std::filesystem::path());
  const auto first = [&](const std::string& command) { return configuration.getFirstParameter(command); };
  const auto metaFirst = [&](const std::string& meta) { return configuration.getFirstParameterOfMetaCommand(meta); };
  const auto parameters = [&](const std::string& command) {
    return configuration.getCommand(command).value_or(std::vector<std::string>{});
  };
  const auto parameterAt = [](const std::vector<std::string>& list, long index) {
    return stringArrayElementIfInRange(list, index).value_or(std::string());
  };
  // A file command's path, resolved against the configuration's folder, into its field.
  const auto showFile = [&](const std::weak_ptr<PathControl>& f, const std::weak_ptr<Button>& b,
                            const std::optional<std::string>& path) {
    auto field = f.lock();
    auto button = b.lock();
    if (path && !path->empty()) {
      const std::filesystem::path url = (*path)[0] == '/' ? std::filesystem::path(*path) : folder / *path;
      if (field) field->setURL(url);
      if (button) button->setTitle(localizedString("Clear"));
    } else {
      if (field) field->setURL(std::nullopt);
      if (button) button->setTitle(localizedString(selectTitle));
    }
  };
  const auto directionIndex = [](const std::string& direction) { return direction == "0" ? 1 : direction == "1" ? 2 : 0; };

  // 1.
  switchOffSubstitutions();

  // 2. Name and servers.
  const auto name = configuration.displayName();
  setText(csNameField, name ? *name : localizedString("Unnamed Connection"));
  const auto servers = configuration.serversAsString();
  setText(csAddressField, servers ? servers->string : "");
  setText(csPortField, servers ? std::to_string(servers->defaultPort) : "1194");
  {
    static const std::vector<std::string> protocols = {"tcp-client", "udp", "tcp4-client", "udp4", "tcp6-client", "udp6"};
    const std::string protocol = servers ? servers->defaultProtocol : "udp";
    const auto found = std::find(protocols.begin(), protocols.end(), protocol);
    if (auto m = need(csProtocolMenu)) m->selectItemWithTag(found == protocols.end() ? 1 : int(found - protocols.begin()));
  }

  // 3. Device.
  const std::string device = configuration.networkInterfaceType() == "tap" ? "tap" : "tun";
  if (auto m = need(csDeviceMenu)) m->selectItemWithTitle(device);
  for (auto* b : {&csDHCPOption, &csIPv6Option}) {
    setEnabled(*b, false);
    setState(*b, true);
  }
  if (device == "tap") {
    setEnabled(csDHCPOption, true);
    setEnabled(csIPv6Option, true);
    if (metaFirst("dhcp") == "false") setState(csDHCPOption, false);
    if (metaFirst("ipv6") != "true") setState(csIPv6Option, false);
  }

  // 4.
  setState(csAutoConnectOption, metaFirst("autoreconnect") != "false");

  // 5. Authentication kind; the window keeps its height until the tab is opened.
  int kind = 0;
  if (first("secret")) kind = 4;
  else if (first("pkcs12")) kind = 3;
  else if (first("pkcs11-providers")) kind = 2;
  else if (metaFirst("system-identity")) kind = 1;
  select(csCertTypeMenu, kind);
  {
    std::shared_ptr<View> view = kind == 0   ? csSSLTLSView
                                 : kind == 1 ? csSSLTLSSystemIdentityView
                                 : kind == 2 ? csSSLTLSPCKS11View
                                 : kind == 3 ? csSSLTLSPCKS12View
                                             : csStaticView;
    showInBox(csCertViewArea, view);
    const std::weak_ptr<Box> tlsBox = kind == 0   ? csTlsAuthViewArea1
                                      : kind == 1 ? csTlsAuthViewArea4
                                      : kind == 2 ? csTlsAuthViewArea3
                                      : kind == 3 ? csTlsAuthViewArea2
                                                  : std::weak_ptr<Box>();
    if (tlsBox.lock()) showInBox(tlsBox, csTlsAuthView);
  }

  // 6. Certificate authority (into the field of the kind just chosen), certificate, key.
  for (auto [field, button] : {std::pair{&csCAField, &csCAButton}, {&csCAField2, &csCAButton2},
                               {&csCAField3, &csCAButton3}, {&csCAField4, &csCAButton4}})
    showFile(*field, *button, std::nullopt);
  if (const auto ca = first("ca")) {
    switch (kind) {
      case 1: showFile(csCAField3, csCAButton3, ca); break;
      case 2: showFile(csCAField2, csCAButton2, ca); break;
      case 3: showFile(csCAField4, csCAButton4, ca); break;
      default: showFile(csCAField, csCAButton, ca); break;
    }
  }
  showFile(csCertField, csCertButton, first("cert"));
  showFile(csKeyField, csKeyButton, first("key"));

  // 7. Extra TLS authentication.
  {
    int extra = 0;
    std::optional<std::string> file;
    if ((file = first("tls-crypt-v2"))) extra = 3;
    else if ((file = first("tls-crypt"))) extra = 2;
    else if ((file = first("tls-auth"))) extra = 1;
    select(csExtraAuthTypeMenu, extra);
    showFile(csExtraAuthKeyField, csExtraAuthKeyButton, extra ? file : std::nullopt);
    extraAuthTypeMenuChanged(nullptr);
    if (extra == 1) select(csTlsDirMenu, directionIndex(parameterAt(parameters("tls-auth"), 1)));
  }

  // 8. Static key.
  showFile(csSecretField, csSecretButton, first("secret"));
  select(csSecretDirMenu, first("secret") ? directionIndex(parameterAt(parameters("secret"), 1)) : 0);

  // 9.
  showFile(csPcks12Field, csPcks12Button, first("pkcs12"));

  // 10. System identity.
  {
    auto picker = need(csSystemIdentitySelectedView);
    const auto identity = configuration.getMetaCommand("system-identity");
    if (!identity || identity->empty()) {
      select(csSystemIdentityMethodMenu, 0);
      systemIdentityMethodChanged(nullptr);
      setText(csSystemIdentityIDField, "");
      setState(csSystemIdentityTokenCheckbox, false);
      if (picker) picker->clearIdentity();
    } else {
      const std::string& whole = (*identity)[0];
      const auto colon = whole.find(':');
      const std::string kindText = colon == std::string::npos ? "" : whole.substr(0, colon);
      const std::string value = colon == std::string::npos ? "" : whole.substr(colon + 1);
      const bool token = parameterAt(*identity, 1) == "token";
      if (kindText == "thumbprint" || kindText == "fingerprint" || kindText == "thumb") {
        select(csSystemIdentityMethodMenu, 0);
        systemIdentityMethodChanged(nullptr);
        setText(csSystemIdentityIDField, "");
        setState(csSystemIdentityTokenCheckbox, false);
        if (picker) picker->load(configuration);
      } else {
        select(csSystemIdentityMethodMenu, 1);
        systemIdentityMethodChanged(nullptr);
        const bool subject = kindText == "subject" || kindText == "subj";
        setText(csSystemIdentityIDField, subject ? value : whole);
        setState(csSystemIdentityTokenCheckbox, token);
        if (picker) picker->clearIdentity();
      }
    }
  }

  // 11. PKCS#11.
  if (const auto providers = configuration.getCommand("pkcs11-providers"); providers && !providers->empty()) {
    setText(csPkcs11ProvidersField, configuration.generateString(*providers, false));
    const bool management = configuration.existsCommand("pkcs11-id-management");
    select(csPkcs11RetrievalMenu, management ? 1 : 0);
    setText(csPkcs11NameField, management ? "" : first("pkcs11-id").value_or(""));
    if (auto f = need(csPkcs11NameField)) f->setEnabled(!management);
    setEnabled(csPkcs11NameDetectButton, !management);
  } else {
    setText(csPkcs11ProvidersField, "");
    setText(csPkcs11NameField, "");
    select(csPkcs11RetrievalMenu, 0);
    if (auto f = need(csPkcs11NameField)) f->setEnabled(true);
    setEnabled(csPkcs11NameDetectButton, true);
  }

  // 12.-13.
  setText(csPingField, first("ping").value_or(""));
  setText(csPingRestartField, first("ping-restart").value_or(""));
  for (auto [command, option] : {std::pair{"persist-tun", &csPersistTunOption}, {"persist-key", &csPersistKeyOption},
                                 {"persist-local-ip", &csPersistLocalIPOption},
                                 {"persist-remote-ip", &csPersistRemoteIPOption},
                                 {"auth-user-pass", &csAuthenticationOption}, {"nobind", &csNoBindOption},
                                 {"pull", &csPullOption}})
    setState(*option, configuration.existsCommand(command));

  // 14. Compression.
  {
    int compression = 6;
    if (configuration.existsCommand("compress")) {
      const std::string p = first("compress").value_or("");
      compression = p == "lz4" ? 1 : p == "lz4-v2" ? 2 : p == "lzo" ? 3 : p == "stub" ? 4 : p == "stub-v2" ? 5 : 0;
    } else if (configuration.existsCommand("comp-lzo")) {
      const auto p = first("comp-lzo");
      compression = !p || *p == "yes" || *p == "adaptive" ? 3 : 6;
    }
    select(csCompressionMenu, compression);
  }

  // 15.-16.
  setState(csNsCertTypeServerOption, first("remote-cert-tls") == "server");
  {
    const std::string compat = first("compat-mode").value_or("");
    select(csCompatibilityMenu, compat == "2.5.0" ? 1 : compat == "2.4.0" ? 2 : compat == "2.3.0" ? 3 : 0);
    compatibilityMenuChanged(nullptr);
  }

  // 17. All traffic.
  if (const auto redirect = configuration.getCommand("redirect-gateway")) {
    const auto has = [&](const char* word) { return std::find(redirect->begin(), redirect->end(), word) != redirect->end(); };
    select(csAllTrafficMenu, has("ipv6") ? (has("!ipv4") ? 3 : 1) : 2);
  } else {
    select(csAllTrafficMenu, 0);
  }

  // 18.
  for (auto [command, field] : {std::pair{"route-gateway", &csDefaultGatewayField}, {"tun-mtu", &csTunMTUField},
                                {"shaper", &csShaperField}, {"inactive", &csInactiveField},
                                {"fragment", &csFragmentationField}})
    setText(*field, first(command).value_or(""));

  // 19. DNS.
  {
    const bool ignore = metaFirst("usepeerdns") == "false";
    const std::string mode = configuration.dnsMode().value_or("automatic");
    const int index = mode == "off" ? 3 : mode == "split" ? 2 : mode == "full" ? 1 : 0;
    select(csDNSModeMenu, index);
    std::string servers, domains;
    if (index != 3) {
      for (const auto& text : ipAddressStrings(configuration.dnsServers())) servers += (servers.empty() ? "" : ", ") + text;
      for (const auto& text : configuration.dnsDomains()) domains += (domains.empty() ? "" : ", ") + text;
    }
    setText(csDNSServersField, servers);
    setText(csDNSDomainsField, domains);
    setState(csIgnoreServerDNSCheckbox, index != 3 && ignore);
    dnsMenuChanged(nullptr);
  }

  // 20. Routes: IPv4 rows, then the IPv6 rows whose network parses with a prefix length.
  {
    RouteList routes;
    for (const auto& route : configuration.getCommands("route").value_or(std::vector<std::vector<std::string>>{})) {
      std::vector<std::string> row{"4"};
      row.insert(row.end(), route.begin(), route.end());
      routes.push_back(std::move(row));
    }
    for (const auto& route :
         configuration.getCommands("route-ipv6").value_or(std::vector<std::vector<std::string>>{})) {
      if (route.empty() || route[0].find('/') == std::string::npos) continue;
      const auto network = corvantis::IPNetwork::fromStringWithMask(route[0]);
      if (!network || !network->prefix()) continue;
      std::vector<std::string> row{"6", network->ipAddress().description(), std::to_string(*network->prefix())};
      row.insert(row.end(), route.begin() + 1, route.end());
      routes.push_back(std::move(row));
    }
    routeList_ = std::move(routes);
    if (routeListObject) {
      routeListObject->set(weak_from_this(), csRouteTable.lock());
      if (auto t = need(csRouteTable)) t->reloadData();
    }
  }

  // 21. Proxy.
  {
    const auto system = configuration.systemProxy();
    const auto http = configuration.getCommand("http-proxy");
    const auto socks = configuration.getCommand("socks-proxy");
    auto typeMenu = need(csProxyTypeMenu);
    auto authMenu = need(csProxyAuthMenu);
    const auto showProxy = [&](int type) {
      setState(csUseProxyOption, true);
      select(csProxyTypeMenu, type);
      if (typeMenu) typeMenu->setEnabled(true);
      if (authMenu) authMenu->setEnabled(true);
      proxyAuthChanged(nullptr);  // enables the address, hides SOCKS's items, fills a system proxy
    };
    if (system && system->type == "HTTP") {
      showProxy(0);
      const std::string& a = system->authentication;
      select(csProxyAuthMenu, a == "none" ? 0 : a == "auto" ? 1 : a == "basic" ? 2 : 3);
    } else if (system && system->type == "SOCKS") {
      showProxy(1);
      select(csProxyAuthMenu, system->authentication == "auto" ? 1 : 0);
    } else if (http) {
      showProxy(2);
      setText(csProxyAddressField, parameterAt(*http, 0));
      setText(csProxyPortField, parameterAt(*http, 1));
      const std::string third = parameterAt(*http, 2);
      const std::string fourth = parameterAt(*http, 3);
      select(csProxyAuthMenu, third == "auto" || third == "auto-nct" ? 1
                              : fourth.empty() || fourth == "none" ? 0
                              : fourth == "basic"                  ? 2
                                                                   : 3);
    } else if (socks) {
      showProxy(3);
      setText(csProxyAddressField, parameterAt(*socks, 0));
      setText(csProxyPortField, parameterAt(*socks, 1));
      const std::string third = parameterAt(*socks, 2);
      select(csProxyAuthMenu, third == "auto" || third == "stdin" ? 1 : 0);
    } else {
      setState(csUseProxyOption, false);
      select(csProxyTypeMenu, 2);
      if (typeMenu) typeMenu->setEnabled(false);
      setText(csProxyAddressField, "");
      setText(csProxyPortField, "");
      if (auto f = need(csProxyAddressField)) f->setEnabled(false);
      if (auto f = need(csProxyPortField)) f->setEnabled(false);
      select(csProxyAuthMenu, 0);
      if (authMenu) authMenu->setEnabled(false);
    }
  }

  // 22. Obfuscation, only without a proxy.
  select(csObfuscationMenu, 0);
  setText(csObfuscationKeyField, "");
  if (auto f = need(csObfuscationKeyField)) f->setEnabled(false);
  if (!isOn(csUseProxyOption) && configuration.existsMetaCommand("obfuscation")) {
    const std::string word = metaFirst("obfuscation").value_or("");
    const int index = word == "obfs2" ? 1 : word == "obfs3" ? 2 : word == "scramblesuit" ? 3 : word == "obfs4" ? 4 : 0;
    select(csObfuscationMenu, index);
    if (index == 3 || index == 4) {
      std::string key;
      for (const auto& part : configuration.getMetaCommand("obfuscationkey").value_or(std::vector<std::string>{}))
        key += (key.empty() ? "" : ",") + part;
      setText(csObfuscationKeyField, key);
      if (auto f = need(csObfuscationKeyField)) f->setEnabled(true);
    }
  }

  // 23.-25.
  if (csAdvancedCmdsField) csAdvancedCmdsField->setString(configuration.advancedCommandsString());
  for (auto [meta, field, button] :
       {std::tuple{"preconnectscript", &csBeforeConnectScriptField, &csBeforeConnectScriptButton},
        {"connectedscript", &csConnectedScriptField, &csConnectedScriptButton},
        {"disconnectedscript", &csDisonnectedScriptField, &csDisonnectedScriptButton}})
    showFile(*field, *button, metaFirst(meta));
  setState(csConnectOnOpenOption, metaFirst("startonopen") == "true");

  // 26.
  switchOffSubstitutions();
  newConnectionFlag = false;
  connection = std::move(edited);
  parentWindow = parent;
  presentEditor();
}

// --- saving -------------------------------------------------------------------------------------

namespace {

const char* const cannotSaveTitle = "The Connection Could Not Be Saved";

void showSaveAlert(const std::string& message) {
  corvantis::syncOnMain([&] { TamberlynUI::showAlert(localizedString(cannotSaveTitle), message); });
}

std::string replaceAll(std::string text, const std::string& what, const std::string& with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// The integer of an optional sign and decimal digits; none for any other text.
std::optional<std::int64_t> integerValue(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size() || text.size() - i > 18) return std::nullopt;
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

std::vector<std::string> splitAtBlanks(std::string text) {
  for (char& c : text)
    if (c == ',' || c == ';') c = ' ';
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!piece.empty()) pieces.push_back(std::move(piece));
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

std::optional<std::filesystem::path> urlOf(const std::weak_ptr<PathControl>& control) {
  auto p = control.lock();
  return p ? p->url() : std::nullopt;
}

bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a.lexically_normal() == b.lexically_normal()) return true;
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

// Copies `from` to `to` (mode 0700) so that a failure leaves the old file in place.
bool copyInto(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return false;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return false;
  return platform::writeFileAtomically(
      to, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0700);
}

// The files and links of a connection's folder as a save found them, kept as hard links in a
// hidden folder inside it: copies replace files by rename and clears unlink them, so the kept
// links still hold the old contents, and a save that fails half way puts every one back.
class FolderSnapshot {
 public:
  explicit FolderSnapshot(const std::filesystem::path& folder) : folder_(folder) {
    std::string pattern = (folder / ".saving-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return;
    kept_ = pattern;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const auto name = it->path().filename();
      const auto status = it->symlink_status(ec);
      if (ec || it->path() == kept_ || name == "config.conf") continue;
      if (!std::filesystem::is_regular_file(status) && !std::filesystem::is_symlink(status)) continue;
      existing_.insert(name.string());
      std::error_code linked;
      std::filesystem::create_hard_link(it->path(), kept_ / name, linked);
      if (!linked) names_.insert(name.string());
    }
  }
  ~FolderSnapshot() {
    std::error_code ec;
    if (!kept_.empty()) std::filesystem::remove_all(kept_, ec);
  }
  FolderSnapshot(const FolderSnapshot&) = delete;
  FolderSnapshot& operator=(const FolderSnapshot&) = delete;

  // Files and links the save made go; the kept ones come back under their names.
  void restore() {
    if (kept_.empty()) return;
    std::error_code ec;
    std::vector<std::filesystem::path> made;
    for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
      const auto name = it->path().filename();
      const auto status = it->symlink_status(ec);
      if (ec || it->path() == kept_ || name == "config.conf" || existing_.count(name.string())) continue;
      if (std::filesystem::is_regular_file(status) || std::filesystem::is_symlink(status)) made.push_back(it->path());
    }
    for (const auto& path : made) std::filesystem::remove(path, ec);
    for (const auto& name : names_) std::filesystem::rename(kept_ / name, folder_ / name, ec);
  }

 private:
  std::filesystem::path folder_, kept_;
  // What was there, and what of it is kept.
  std::set<std::string> existing_, names_;
};

}  // namespace

std::vector<std::string> OpenVPNEditor::nonEmptyStrings(const std::vector<std::string>& list) {
  std::vector<std::string> kept;
  for (const auto& s : list)
    if (!s.empty()) kept.push_back(s);
  return kept;
}

const std::string& OpenVPNEditor::referencedFileName(const std::string& command) {
  static const std::string none;
  for (const auto& [name, file] : ConnectionFiles::referencedFileNames())
    if (name == command) return file;
  return none;
}

void OpenVPNEditor::removeReferencedFile(const std::string& command, corvantis::OpenVPNConfiguration& configuration,
                                         bool meta) {
  const auto written = meta ? configuration.getFirstParameterOfMetaCommand(command)
                            : configuration.getFirstParameter(command);
  const auto folder = configuration.parentDirectoryURL();
  if (written && !written->empty() && (*written)[0] != '/' && folder) {
    // Containment after ".." and links in the folders are resolved; the last component may be a
    // link, which goes itself, never its target.
    std::error_code ec;
    const auto base = std::filesystem::weakly_canonical(*folder, ec);
    const std::filesystem::path joined = (*folder / *written).lexically_normal();
    const auto parent = std::filesystem::weakly_canonical(joined.parent_path(), ec);
    const std::filesystem::path target = parent / joined.filename();
    const auto relative = target.lexically_relative(base);
    const bool inside = !ec && !joined.filename().empty() && !relative.empty() && *relative.begin() != "..";
    const auto status = std::filesystem::symlink_status(target, ec);
    if (inside && !ec && (std::filesystem::is_regular_file(status) || std::filesystem::is_symlink(status)))
      std::filesystem::remove(target, ec);
  }
  if (meta) configuration.removeMetaCommand(command);
  else configuration.removeCommand(command);
}

std::optional<std::string> OpenVPNEditor::storeReferencedFile(const std::string& command,
                                                              const std::weak_ptr<PathControl>& pathControl,
                                                              const std::string& fileName,
                                                              const std::optional<std::string>& direction,
                                                              corvantis::OpenVPNConfiguration& configuration) {
  const auto url = urlOf(pathControl);
  const auto folder = configuration.parentDirectoryURL();
  if (!url || !corvantis::isFileAndExists(*url) || !folder) {
    removeReferencedFile(command, configuration);
    return std::nullopt;
  }
  const std::filesystem::path target = *folder / fileName;
  if (!sameFile(*url, target) && !copyInto(*url, target)) return fileName;
  if (direction) configuration.setCommand(command, {fileName, *direction});
  else configuration.setCommand(command, {fileName});
  return std::nullopt;
}

std::optional<std::string> OpenVPNEditor::storeScriptFile(const std::string& metaCommand,
                                                          const std::weak_ptr<PathControl>& pathControl,
                                                          corvantis::OpenVPNConfiguration& configuration) {
  const auto url = urlOf(pathControl);
  const auto folder = configuration.parentDirectoryURL();
  if (!url || !corvantis::isFileAndExists(*url) || !folder) {
    removeReferencedFile(metaCommand, configuration, true);
    return std::nullopt;
  }
  const std::string name = url->filename().string();
  const std::filesystem::path target = *folder / name;
  if (sameFile(*url, target)) return std::nullopt;
  if (!copyInto(*url, target)) return name;
  configuration.setMetaCommand(metaCommand, {name});
  return std::nullopt;
}

void OpenVPNEditor::saveEditor(platform::Control*) {
  auto keep = shared_from_this();
  // 1.
  auto manager = connectionManager.lock();
  if (!manager) return;
  const auto text = [](const std::weak_ptr<TextField>& f) {
    auto field = f.lock();
    return field ? field->stringValue() : std::string();
  };

  // The checks come first, in their order, so that a failed one leaves the connection untouched.
  const std::string name = text(csNameField);
  if (name.empty()) return showSaveAlert(localizedString("You must enter a Name for the connection."));
  if (newConnectionFlag && manager->connectionNameExists(name))
    return showSaveAlert(
        replaceAll(localizedString("The name '%s' is already in use. Please enter a new name."), "%s", name));
  const std::string address = text(csAddressField);
  if (address.empty()) return showSaveAlert(localizedString("You must enter an address for the remote server."));
  static const std::vector<std::string> protocols = {"tcp-client", "udp", "tcp4-client", "udp4", "tcp6-client", "udp6"};
  std::string protocol = "udp";
  if (auto m = need(csProtocolMenu))
    if (auto* item = m->selectedItem(); item && item->tag >= 0 && item->tag < int(protocols.size()))
      protocol = protocols[item->tag];
  const std::int64_t port = integerValue(text(csPortField)).value_or(corvantis::OpenVPNConfiguration::defaultPort);
  {
    corvantis::OpenVPNConfiguration probe;
    probe.setServers(address, protocol, port);
    if (!probe.servers()) return showSaveAlert(localizedString("You must enter an address for the remote server."));
  }
  const bool useProxy = isOn(csUseProxyOption);
  const int proxyType = selectedIndex(csProxyTypeMenu);
  if (useProxy && (proxyType == 2 || proxyType == 3)) {
    if (text(csProxyAddressField).empty())
      return showSaveAlert(localizedString("You must enter an address for the proxy server."));
    if (text(csProxyPortField).empty())
      return showSaveAlert(localizedString("You must enter a port for the proxy server."));
  }

  // 5. The configuration is rebuilt in a copy; the connection's own object changes only once
  // every file is in place.
  std::string uid;
  std::filesystem::path madeFolder;
  std::shared_ptr<corvantis::OpenVPNConfiguration> work;
  if (newConnectionFlag) {
    // Free in the map and on disk, so that a stray folder never hands over its old keys.
    uid = manager->newImportUid();
    const std::filesystem::path folder = VPNConnectionManager::libraryFolder() / uid;
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (!std::filesystem::create_directory(folder, ec) || ec)
      return showSaveAlert(localizedString("The connection's folder could not be made."));
    madeFolder = folder;
    work = corvantis::OpenVPNConfiguration::fromSaveURL(folder / "config.conf");
  } else {
    if (!connection || !connection->openVPNConfiguration) return;
    work = corvantis::OpenVPNConfiguration::fromCopy(*connection->openVPNConfiguration);
  }
  // 6.
  const auto oldName = newConnectionFlag ? std::nullopt : connection->openVPNConfiguration->displayName();
  // A failed save puts the folder of an existing connection back as it was.
  std::optional<FolderSnapshot> snapshot;
  if (!newConnectionFlag)
    if (const auto folder = work->parentDirectoryURL()) snapshot.emplace(*folder);

  corvantis::OpenVPNConfiguration& c = *work;
  std::optional<std::string> failedFile;
  const auto note = [&](std::optional<std::string> failed) {
    if (failed && !failedFile) failedFile = std::move(failed);
  };
  const auto toggle = [&](const char* command, const std::weak_ptr<Button>& b) {
    if (isOn(b)) c.setCommand(command, {});
    else c.removeCommand(command);
  };
  const auto textCommand = [&](const char* command, const std::weak_ptr<TextField>& f) {
    const std::string value = text(f);
    if (value.empty()) c.removeCommand(command);
    else c.setCommand(command, {value});
  };
  const auto yesNo = [&](const std::weak_ptr<Button>& b) { return std::string(isOn(b) ? "true" : "false"); };
  const auto direction = [&](const std::weak_ptr<PopUpButton>& m) -> std::optional<std::string> {
    const int index = selectedIndex(m);
    if (index == 1) return "0";
    if (index == 2) return "1";
    return std::nullopt;
  };
  const auto store = [&](const std::string& command, const std::weak_ptr<PathControl>& field,
                         const std::optional<std::string>& dir = std::nullopt) {
    note(storeReferencedFile(command, field, referencedFileName(command), dir, c));
  };

  // 7.-11.
  c.setMetaCommand("name", {name});
  c.setMetaCommand("autoreconnect", {yesNo(csAutoConnectOption)});
  c.setServers(address, protocol, port);
  {
    auto device = need(csDeviceMenu);
    c.setCommand("dev", {device ? device->titleOfSelectedItem() : std::string("tun")});
  }
  c.setMetaCommand("dhcp", {yesNo(csDHCPOption)});
  if (c.networkInterfaceType() == "tap") c.setMetaCommand("ipv6", {yesNo(csIPv6Option)});
  c.removeCommand("tun-ipv6");
  c.removeMetaCommand("system-identity");

  // 12.-15.
  const int kind = selectedIndex(csCertTypeMenu);
  const auto clearURL = [](const std::weak_ptr<PathControl>& f) {
    if (auto p = f.lock()) p->setURL(std::nullopt);
  };
  if (kind >= 0 && kind <= 3) c.setCommand("tls-client", {});
  switch (kind) {
    case 0: store("ca", csCAField); break;
    case 1:
      store("ca", csCAField3);
      clearURL(csCertField);
      clearURL(csKeyField);
      if (selectedIndex(csSystemIdentityMethodMenu) == 0) {
        if (auto picker = need(csSystemIdentitySelectedView)) {
          picker->save(c);
          // An identity this host cannot find is still the user's choice.
          if (!picker->shownCertificate() && picker->unfoundIdentity)
            c.setMetaCommand("system-identity", *picker->unfoundIdentity);
        }
      } else if (std::string match = text(csSystemIdentityIDField); !match.empty()) {
        if (!hasAnyPrefix(match, {"subject:", "subj:", "issuer:", "thumbprint:", "fingerprint:", "thumb:"}))
          match = "subject:" + match;
        if (isOn(csSystemIdentityTokenCheckbox)) c.setMetaCommand("system-identity", {match, "token"});
        else c.setMetaCommand("system-identity", {match});
      }
      break;
    case 2: {
      store("ca", csCAField2);
      clearURL(csCertField);
      clearURL(csKeyField);
      const std::string providers = text(csPkcs11ProvidersField);
      if (providers.empty()) {
        for (const char* command : {"pkcs11-providers", "pkcs11-id", "pkcs11-id-management"}) c.removeCommand(command);
      } else {
        c.setCommand("pkcs11-providers", c.parseLine(providers, true).value_or(std::vector<std::string>{}));
        if (selectedIndex(csPkcs11RetrievalMenu) == 1) {
          c.setCommand("pkcs11-id-management", {});
          c.removeCommand("pkcs11-id");
        } else {
          c.removeCommand("pkcs11-id-management");
          textCommand("pkcs11-id", csPkcs11NameField);
        }
      }
      break;
    }
    case 3:
      store("ca", csCAField4);
      clearURL(csCertField);
      clearURL(csKeyField);
      store("pkcs12", csPcks12Field);
      break;
    default: break;
  }
  // Another type's own commands go, so that the connection does not reopen as that type.
  if (kind != 2)
    for (const char* command : {"pkcs11-providers", "pkcs11-id", "pkcs11-id-management"}) c.removeCommand(command);
  if (kind != 3) removeReferencedFile("pkcs12", c);
  store("cert", csCertField);
  store("key", csKeyField);
  {
    const int extra = selectedIndex(csExtraAuthTypeMenu);
    const char* const kinds[] = {"tls-auth", "tls-crypt", "tls-crypt-v2"};
    for (int i = 1; i <= 3; ++i) {
      if (i == extra) store(kinds[i - 1], csExtraAuthKeyField, i == 1 ? direction(csTlsDirMenu) : std::nullopt);
      else removeReferencedFile(kinds[i - 1], c);
    }
  }
  if (kind == 4) store("secret", csSecretField, direction(csSecretDirMenu));
  else removeReferencedFile("secret", c);

  // 16.-23.
  textCommand("ping", csPingField);
  textCommand("ping-restart", csPingRestartField);
  toggle("persist-tun", csPersistTunOption);
  toggle("persist-key", csPersistKeyOption);
  toggle("persist-local-ip", csPersistLocalIPOption);
  toggle("persist-remote-ip", csPersistRemoteIPOption);
  toggle("auth-user-pass", csAuthenticationOption);
  const int compression = selectedIndex(csCompressionMenu);
  {
    const char* const words[] = {"", "lz4", "lz4-v2", "lzo", "stub", "stub-v2"};
    if (compression == 0) c.setCommand("compress", {});
    else if (compression >= 1 && compression <= 5) c.setCommand("compress", {words[compression]});
    else c.removeCommand("compress");
  }
  toggle("nobind", csNoBindOption);
  toggle("pull", csPullOption);
  if (isOn(csNsCertTypeServerOption)) c.setCommand("remote-cert-tls", {"server"});
  else c.removeCommand("remote-cert-tls");
  {
    const int compat = selectedIndex(csCompatibilityMenu);
    const char* const versions[] = {"", "2.5.0", "2.4.0", "2.3.0"};
    if (compat >= 1 && compat <= 3) c.setCommand("compat-mode", {versions[compat]});
    else c.removeCommand("compat-mode");
  }
  c.removeCommand("route");
  c.removeCommand("route-ipv6");
  for (const auto& entry : routeList_.value_or(RouteList{})) {
    if (entry.empty()) continue;
    if (entry[0] == "4") {
      c.addCommand("route", std::vector<std::string>(entry.begin() + 1, entry.end()));
    } else if (entry[0] == "6") {
      std::vector<std::string> parameters;
      const auto address = stringArrayElementIfInRange(entry, 1);
      const auto prefix = stringArrayElementIfInRange(entry, 2);
      if (!prefix) {
        if (address) parameters.push_back(*address);
      } else {
        parameters.push_back(*address + "/" + (prefix->empty() || *prefix == "default" ? "128" : *prefix));
        parameters.insert(parameters.end(), entry.begin() + 3, entry.end());
      }
      c.addCommand("route-ipv6", parameters);
    }
  }
  {
    const int traffic = selectedIndex(csAllTrafficMenu);
    if (traffic == 1) c.setCommand("redirect-gateway", {"def1", "ipv6"});
    else if (traffic == 2) c.setCommand("redirect-gateway", {"def1"});
    else if (traffic == 3) c.setCommand("redirect-gateway", {"ipv6", "!ipv4"});
    else c.removeCommand("redirect-gateway");
  }
  textCommand("route-gateway", csDefaultGatewayField);
  textCommand("shaper", csShaperField);
  textCommand("tun-mtu", csTunMTUField);
  textCommand("fragment", csFragmentationField);
  textCommand("inactive", csInactiveField);

  // 24.-26. DNS.
  {
    const int mode = selectedIndex(csDNSModeMenu);
    const char* const modes[] = {"automatic", "full", "split", "off"};
    c.setDnsMode(std::string(modes[mode >= 0 && mode <= 3 ? mode : 0]));
    c.setDnsServers(ipAddresses(splitAtBlanks(text(csDNSServersField))));
    c.setDnsDomains(splitAtBlanks(text(csDNSDomainsField)));
    const bool ignore = isOn(csIgnoreServerDNSCheckbox);
    c.setMetaCommand("usepeerdns", {std::string(ignore || mode == 3 ? "false" : "true")});
  }

  // 27. Proxy.
  if (!useProxy) {
    c.removeCommand("http-proxy");
    c.removeCommand("socks-proxy");
    c.removeMetaCommand("systemproxy");
  } else {
    const int auth = selectedIndex(csProxyAuthMenu);
    const std::string method = auth == 1 ? "auto" : auth == 2 ? "basic" : auth == 3 ? "ntlm" : "none";
    const std::string proxyAddress = text(csProxyAddressField), proxyPort = text(csProxyPortField);
    if (proxyType == 0 || proxyType == 1) {
      c.setMetaCommand("systemproxy", {std::string(proxyType == 0 ? "HTTP" : "SOCKS"), method});
      c.removeCommand("http-proxy");
      c.removeCommand("socks-proxy");
    } else {
      c.removeMetaCommand("systemproxy");
      if (proxyType == 2) {
        if (auth == 1) c.setCommand("http-proxy", {proxyAddress, proxyPort, "auto"});
        else c.setCommand("http-proxy", {proxyAddress, proxyPort, "stdin", method});
        c.removeCommand("socks-proxy");
      } else {
        if (method == "auto") c.setCommand("socks-proxy", {proxyAddress, proxyPort, "stdin"});
        else c.setCommand("socks-proxy", {proxyAddress, proxyPort});
        c.removeCommand("http-proxy");
      }
    }
  }

  // 28. Obfuscation.
  {
    const int obfuscation = selectedIndex(csObfuscationMenu);
    const char* const words[] = {"", "obfs2", "obfs3", "scramblesuit", "obfs4"};
    if (useProxy || obfuscation < 1 || obfuscation > 4) {
      c.removeMetaCommand("obfuscation");
      c.removeMetaCommand("obfuscationkey");
    } else {
      c.setMetaCommand("obfuscation", {words[obfuscation]});
      if (obfuscation == 3 || obfuscation == 4) {
        std::vector<std::string> pieces;
        std::string key = text(csObfuscationKeyField);
        for (std::size_t start = 0;;) {
          const auto comma = key.find(',', start);
          pieces.push_back(key.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
        c.setMetaCommand("obfuscationkey", pieces);
      } else {
        c.removeMetaCommand("obfuscationkey");
      }
    }
  }

  // 29. The advanced text replaces every command that has no control.
  c.removeCommand("dhcp-option");
  c.removeUnknownCommands();
  c.removeUnknownMetaCommands();
  c.parse(csAdvancedCmdsField ? csAdvancedCmdsField->string() : std::string());
  // The text may bring back what the controls replaced.
  c.removeCommand("tun-ipv6");
  if (compression >= 0 && compression <= 5) c.removeCommand("comp-lzo");

  // 30.-31.
  note(storeScriptFile("preconnectscript", csBeforeConnectScriptField, c));
  note(storeScriptFile("connectedscript", csConnectedScriptField, c));
  note(storeScriptFile("disconnectedscript", csDisonnectedScriptField, c));
  c.setMetaCommand("startonopen", {yesNo(csConnectOnOpenOption)});

  // 32.
  std::shared_ptr<corvantis::OpenVPNConfiguration> target = work;
  std::shared_ptr<corvantis::OpenVPNConfiguration> before;
  if (!failedFile && !newConnectionFlag) {
    target = connection->openVPNConfiguration;
    before = corvantis::OpenVPNConfiguration::fromCopy(*target);
    target->commands = work->commands;
    target->metaCommands = work->metaCommands;
    target->multilineCommands = work->multilineCommands;
  }
  if (failedFile || !target->save()) {
    const std::string file = failedFile.value_or("config.conf");
    if (before) {
      target->commands = before->commands;
      target->metaCommands = before->metaCommands;
      target->multilineCommands = before->multilineCommands;
    }
    if (snapshot) snapshot->restore();
    if (!madeFolder.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(madeFolder, ec);
    }
    return showSaveAlert(replaceAll(localizedString("The file '%s' could not be written to the connection's folder."),
                                    "%s", file));
  }

  // 33.-34.
  if (newConnectionFlag) {
    manager->addConnection(uid, "openvpn", nullptr, -1);
  } else {
    const auto newName = target->displayName();
    if (!oldName || !newName || *oldName != *newName) manager->refreshMenuItems(connection);
  }
  manager->refreshViews(true, true, false);
  editorWindow->close();
  if (auto parent = parentWindow.lock()) parent->endSheet(*editorWindow);
}

// --- layouts ------------------------------------------------------------------------------------

void OpenVPNEditor::setWindowHeight(double height, bool animate) {
  Rect f = editorWindow->frame();
  const double y = f.y() - (height - f.height());
  editorWindow->setFrame(Rect(f.x(), y, f.width(), height), true, animate);
}

void OpenVPNEditor::certAuthChanged(platform::Control*) {
  std::shared_ptr<View> view;
  std::weak_ptr<Box> tlsBox;
  double height = 270;
  bool identity = false;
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
  if (identity) systemIdentityMethodChanged(nullptr);
}

void OpenVPNEditor::tabViewDidSelectTabViewItem(platform::TabView& tabView, platform::TabViewItem* item) {
  if (!item) return;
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
  const double titleY = empty->frame().y() - (match ? 26 : 16);
  title->setFrameOrigin({title->frame().x(), titleY});
  box->setFrameOrigin({box->frame().x(), titleY + title->frame().height() + 6 - box->frame().height()});
}

void OpenVPNEditor::extraAuthTypeMenuChanged(platform::Control*) {
  const int index = selectedIndex(csExtraAuthTypeMenu);
  auto direction = need(csTlsDirMenu);
  auto field = need(csExtraAuthKeyField);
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
  const std::string quoted = "\"" + url->string() + "\"";
  const std::string current = field->stringValue();
  field->setStringValue(current.empty() ? quoted : current + " " + quoted);
}

void OpenVPNEditor::useProxyTicked(platform::Control*) {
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
  const bool system = type == 0 || type == 1;
  const bool socks = type != 0 && type != 2;
  if (address) address->setEnabled(!system);
  if (port) port->setEnabled(!system);
  if (auth) {
    for (int i : {2, 3})
      if (auto* item = auth->itemAtIndex(i)) item->hidden = socks, item->enabled = !socks;
    if (socks && auth->indexOfSelectedItem() >= 2) auth->selectItemAtIndex(0);
    auth->setNeedsDisplay();
  }
  std::optional<corvantis::Platform::ProxyServer> proxy;
  if (system) proxy = corvantis::Platform::systemProxy(type == 0 ? "HTTP" : "SOCKS");
  if (address) address->setStringValue(proxy ? proxy->address : "");
  if (port) port->setStringValue(proxy ? std::to_string(proxy->port) : "");
}

void OpenVPNEditor::dnsMenuChanged(platform::Control*) {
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
  if (!button || !path) return;
  chooseOrClearFile(*path, *button);
}

void OpenVPNEditor::chooseOrClearFile(PathControl& pathControl, Button& button) {
  if (button.title() == localizedString("Clear")) {
    pathControl.setURL(std::nullopt);
    button.setTitle(selectTitle);
    return;
  }
  auto panel = platform::OpenPanel::openPanel();
  panel->setCanChooseFiles(true);
  panel->setCanChooseDirectories(false);
  panel->setAllowsMultipleSelection(false);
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
  return parsePKCS11Listing(*result.output);
}

void OpenVPNEditor::detectPkcs11Names(platform::Control*) {
  auto keep = shared_from_this();
  auto field = need(csPkcs11ProvidersField);
  const std::string text = trimmed(field ? field->stringValue() : std::string(), " \t");
  if (text.empty()) {
    showEditorAlert("Please enter a PKCS11 provider",
                    "You must enter a PKCS11 provider before any certificate names can be detected.");
    return;
  }
  std::vector<std::shared_ptr<PKCS11ID>> found;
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
  const double width = popUp ? std::clamp(popUp->bounds().width(), 320.0, 640.0) : 320.0;
  if (popUp) {
    auto menu = popUp->menu();
    if (!menu) popUp->setMenu(menu = platform::Menu::create());
    menu->removeAllItems();
    std::weak_ptr<OpenVPNEditor> self = weak_from_this();
    for (const auto& entry : found) {
      const std::string name = entry->displayName();
      const auto& uri = entry->uri;
      const std::string subtitle = uri.model ? *uri.model : uri.token ? *uri.token : uri.manufacturer ? *uri.manufacturer
                                                                                                       : "Token";
      auto item = platform::MenuItem::create(name, [self](platform::MenuItem& chosen) {
        if (auto e = self.lock()) e->certificateMenuItemSelected(chosen);
      });
      item->setRepresentedObject(entry->originalURIString);
      auto view = CertificateMenuItemView::create(width, name, subtitle);
      view->enclosingMenuItem = item;
      item->setView(view);
      item->setTarget(self);
      menu->addItem(item);
    }
    popUp->selectItem(menu->itemAtIndex(0));
  }
  if (detectPkcs11NamesWin) platform::Application::shared().runModalForWindow(*detectPkcs11NamesWin);
}

void OpenVPNEditor::certificateMenuItemSelected(platform::MenuItem& item) {
  if (auto popUp = need(detectPkcs11NamesWinMenu)) popUp->selectItem(&item);
}

void OpenVPNEditor::selectDetectPkcs11NamesWin(platform::Control* sender) {
  std::string name;
  if (auto popUp = need(detectPkcs11NamesWinMenu))
    if (auto* item = popUp->selectedMenuItem())
      if (const auto* text = std::any_cast<std::string>(&item->representedObject())) name = *text;
  setText(csPkcs11NameField, name);
  closeDetectPkcs11NamesWin(sender);
}

void OpenVPNEditor::closeDetectPkcs11NamesWin(platform::Control*) {
  if (detectPkcs11NamesWin) detectPkcs11NamesWin->close();
  platform::Application::shared().stopModal();
}

// --- helpers ------------------------------------------------------------------------------------

std::vector<std::string> ipAddressStrings(const std::vector<corvantis::IPAddress>& addresses) {
  std::vector<std::string> texts;
  for (const auto& a : addresses) texts.push_back(a.description());
  return texts;
}

std::vector<corvantis::IPAddress> ipAddresses(const std::vector<std::string>& from) {
  std::vector<corvantis::IPAddress> addresses;
  for (const auto& text : from)
    if (auto a = corvantis::IPAddress::fromString(text)) addresses.push_back(*a);
  return addresses;
}

bool hasAnyPrefix(const std::string& text, const std::vector<std::string>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return startsWith(text, p); });
}

}  // namespace tamberlyn
