// The editor's window: its six tabs of controls, each outlet connected and each control's action
// bound; the PKCS#11 names window; the sheet's presentation and its height.
#include "Tamberlyn/Editor/OpenVPNEditor.hpp"

#include <algorithm>

#include "Tamberlyn/Editor/KeychainCertificateView.hpp"
#include "Tamberlyn/Editor/WarningIconView.hpp"
#include "Tamberlyn/Editor/internal/EditorControls.hpp"
#include "Tamberlyn/Preferences/PreferenceCells.hpp"
#include "Tamberlyn/Windows/CertificateMenuItemView.hpp"
#include "Tamberlyn/Windows/TamberlynUI.hpp"
#include "platform/foundation/LocalizedString.hpp"
#include "platform/ui/Box.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/Menu.hpp"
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
using platform::localizedString;
using platform::PathControl;
using platform::PopUpButton;
using platform::Rect;
using platform::TextField;
using platform::View;
using namespace editor;

namespace {

// setWindowHeight changes only the height, so this width holds through each resize. The tabs take
// 620 of it, leaving 10 points on either side, and Builder::pane sets its own width of 600
// separately, so a new width means looking at both.
constexpr double editorWidth = 640;

// The top of a control's first line of text in its superview, for the controls the form labels.
// Labels and controls share the system font, so equal tops are equal baselines.
std::optional<double> textTop(const View& v) {
  // Works in the superview's coordinates, so two results can be compared only when both views have
  // the same superview. A view of another kind, such as a checkbox or a box, gives no value and so
  // is not used as a label's partner.
  const Rect f = v.frame();
  // A field may draw its text inset from its edges, so the top of the drawing rectangle, not of
  // the frame, is what has to match between a label and an entry field.
  if (auto* t = dynamic_cast<const TextField*>(&v)) return f.y() + t->drawingRectForBounds(t->bounds()).maxY();
  const platform::Control* c = dynamic_cast<const PopUpButton*>(&v);
  if (!c) c = dynamic_cast<const PathControl*>(&v);
  if (!c) return std::nullopt;
  // Both draw one line centred in their height.
  return f.y() + f.height() / 2 + platform::TextLayout::measure(" ", c->font()).height / 2;
}

// Labels and entry fields are both TextField, so they are told apart by state: a label cannot be
// edited and has neither bezel nor border. An entry field made read-only still counts as a control
// as long as it keeps its bezel or border.
bool isLabel(const View& v) {
  auto* t = dynamic_cast<const TextField*>(&v);
  return t && !t->isEditable() && !t->isBezeled() && !t->isBordered();
}

// Moves each label of `pane` onto the baseline of the control to its right on its row.
void alignLabelsWithControls(View& pane) {
  // Looks at direct subviews only. Views nested in a box have to be passed in a call of their own,
  // as loadEditorWindow does for the authentication views.
  for (const auto& label : pane.subviews()) {
    if (!isLabel(*label)) continue;
    const Rect l = label->frame();
    std::shared_ptr<View> beside;
    for (const auto& other : pane.subviews()) {
      const Rect o = other->frame();
      // A partner must start at or right of the label's right edge, with one point of tolerance,
      // and overlap its row vertically. "Name:" spans x 0 to 150 and y 260 to 280; its field
      // starts at x 158 and spans y 258 to 280, so it qualifies, while the address field, with its
      // top at 250, does not.
      if (other == label || isLabel(*other) || o.x() < l.maxX() - 1 || o.maxY() <= l.y() || o.y() >= l.maxY()) continue;
      if (!textTop(*other)) continue;
      // The nearest control wins. On the networking row with three fields, "Fragment:" could match
      // those at x 158, 326 and 496 and takes 158.
      if (!beside || o.x() < beside->frame().x()) beside = other;
    }
    // A label with nothing to its right, such as the title above the system identity's TLS box,
    // stays where it was built.
    if (!beside) continue;
    // Moves by the difference between the two text tops, and only vertically. Controls stay put,
    // so the order of the labels does not matter and a second pass would move nothing.
    label->setFrameOrigin({l.x(), l.y() + (*textTop(*beside) - *textTop(*label))});
  }
}

// Keeps the pane's controls at its top edge as it grows; the fill views take the extra height
// and what lies under them stays at the bottom.
void pinToTop(View& pane, const std::vector<std::shared_ptr<View>>& fill = {}) {
  // The y axis points up, so this is the top edge of the highest fill view. With no fill views it
  // stays 0, and each view whose y is not negative is pinned to the top.
  double fillTop = 0;
  for (const auto& f : fill) fillTop = std::max(fillTop, f->frame().maxY());
  // In the networking pane the table ends at 192 + 68 = 260. The traffic label and menu above that
  // are pinned; the buttons, fields and DNS rows below it get no mask here and keep their distance
  // from the bottom.
  for (const auto& v : pane.subviews()) {
    if (std::find(fill.begin(), fill.end(), v) != fill.end())
      v->setAutoresizingMask(platform::Autoresizing::heightSizable);
    else if (v->frame().y() >= fillTop)
      v->setAutoresizingMask(platform::Autoresizing::minYMargin);
  }
}

// --- the window's builder ---------------------------------------------------------------------

using E = OpenVPNEditor;

// Makes the controls with the form's standard sizes and binds their actions to the editor. A
// Builder is a short-lived local of each build method, so nothing that outlives the method may
// refer to it.
struct Builder {
  std::weak_ptr<OpenVPNEditor> editor;

  // Turns a member function of the editor into a control's action. The editor holds its window and
  // the window its controls, so the action keeps only a weak reference; a strong one would close a
  // cycle and keep the editor alive. Once the editor is gone, the action does nothing.
  template <typename Method>
  platform::Control::Action act(Method method) {
    // Copied into a local so that the lambda captures the weak pointer itself. Using the member
    // directly would capture this, the Builder, which is gone by the time a control is clicked.
    std::weak_ptr<OpenVPNEditor> self = editor;
    return [self, method](platform::Control& sender) {
      if (auto e = self.lock()) ((*e).*method)(&sender);
    };
  }
  // Takes a pointer to the outlet member rather than the outlet's value, because file() creates
  // the button before it fills the outlet. The member is read at click time, when it holds the
  // path control.
  platform::Control::Action fileAction(std::weak_ptr<PathControl> OpenVPNEditor::*field) {
    std::weak_ptr<OpenVPNEditor> self = editor;
    return [self, field](platform::Control& sender) {
      if (auto e = self.lock()) e->selectFile(&sender, (*e).*field);
    };
  }

  // For labels that stay as built: no identifier and no returned pointer, so only the superview
  // keeps them. The default width ends at x 150, eight points before the usual field column at
  // 158.
  static void label(View& in, const std::string& title, double x, double y, double width = 150) {
    auto l = TextField::labelWithString(localizedString(title));
    l->setFrame({x, y, width, 20});
    l->setAlignment(platform::TextAlignment::right);
    in.addSubview(l);
  }
  // A left-aligned label the editor changes later, so it keeps it and names it.
  static std::shared_ptr<TextField> namedLabel(View& in, const std::string& title, const std::string& id, Rect frame) {
    auto l = TextField::labelWithString(localizedString(title));
    l->setIdentifier(id);
    l->setFrame(frame);
    in.addSubview(l);
    return l;
  }
  // The caller may keep the result in a weak outlet, so adding the field to its superview here is
  // what keeps it alive.
  static std::shared_ptr<TextField> field(View& in, const std::string& id, double x, double y, double width = 260) {
    auto f = TextField::textFieldWithString("");
    f->setFrame({x, y, width, 22});
    f->setIdentifier(id);
    in.addSubview(f);
    return f;
  }
  // Titles are localised before they are added, so a choice must be recognised by its position or
  // tag, not by its text. The order of the list passed in is therefore part of its meaning, and
  // the list must not be empty, as the first entry is selected.
  static std::shared_ptr<PopUpButton> popUp(View& in, const std::string& id, double x, double y,
                                            const std::vector<std::string>& titles, double width = 220) {
    auto p = std::make_shared<PopUpButton>(Rect(x, y, width, 24));
    p->setIdentifier(id);
    for (const auto& t : titles) p->addItemWithTitle(localizedString(t));
    p->selectItemAtIndex(0);
    in.addSubview(p);
    return p;
  }
  // The width is fixed at 280, which fits a 600-point pane up to x 320. Checkboxes further right
  // have to be sized to their title afterwards. Without an action, a click only changes the
  // checkbox's state.
  static std::shared_ptr<Button> checkbox(View& in, const std::string& id, const std::string& title, double x,
                                          double y, platform::Control::Action action = {}) {
    auto c = Button::checkboxWithTitle(localizedString(title), std::move(action));
    c->setFrame({x, y, 280, 20});
    c->setIdentifier(id);
    in.addSubview(c);
    return c;
  }
  // An invisible frame for a view that is swapped in later with showInBox.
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
    // The row's columns are fixed: the label ends at 140, the path runs from 148 to 448 and the
    // button from 456 to 566. The caller names the outlet twice, as a reference filled here and as
    // a member pointer read on a click, and both must mean the same member.
    label(in, title, 0, y, 140);
    auto path = std::make_shared<PathControl>(Rect(148, y, 300, 22));
    path->setIdentifier(id);
    in.addSubview(path);
    auto button = Button::buttonWithTitle(localizedString(selectTitle), fileAction(outlet));
    button->setFrame({456, y - 3, 110, 28});
    // The button's identifier comes from the field's, not from the button's outlet: the one kept
    // in csCAButton is called "csCAFieldButton".
    button->setIdentifier(id + "Button");
    in.addSubview(button);
    // Both outlets are weak; the superview owns the controls, so they must have been added to it
    // before this method returns.
    fieldOut = path;
    buttonOut = button;
  }
  static std::shared_ptr<View> pane(double height) { return std::make_shared<View>(Rect(0, 0, 600, height)); }
};

}  // namespace

// Builds the whole window without showing it; presentEditor does that. The editor must already be
// owned by a shared_ptr: otherwise weak_from_this gives an empty pointer and each action bound
// here would silently do nothing.
void OpenVPNEditor::loadEditorWindow() {
  auto window = std::make_shared<platform::Window>(Rect(0, 0, editorWidth, 382), platform::WindowStyleMask::titled);
  window->setTitle(localizedString("Connection"));
  auto content = window->contentView();

  // The tabs end at 50 + 320 = 370, 12 points below the top of the 382-point content, and the 50
  // points under them hold the Cancel and Save buttons.
  auto tabs = std::make_shared<platform::TabView>(Rect(10, 50, editorWidth - 20, 320));
  tabs->setIdentifier("csTabControl");
  // The tabs grow and shrink with the window, so their top stays at the window's top margin.
  tabs->setAutoresizingMask(platform::Autoresizing::heightSizable);
  content->addSubview(tabs);
  std::vector<std::shared_ptr<View>> panes;
  // The untranslated title identifies the tab and the translated one is its label. The order fixes
  // which pane is which below, so a tab inserted here shifts the indexes into panes.
  for (const char* title : {"General", "Authentication", "Options", "Networking", "Proxy", "Advanced"}) {
    auto item = std::make_shared<platform::TabViewItem>(title);
    item->setLabel(localizedString(title));
    auto view = Builder::pane(300);
    item->setView(view);
    tabs->addTabViewItem(item);
    panes.push_back(view);
  }
  std::weak_ptr<E> self = weak_from_this();
  // Set after the items are added, so nothing that happens while they are added can reach the
  // editor before its controls exist.
  tabs->delegate().didSelectTabViewItem = [self](platform::TabView& t, platform::TabViewItem& item) {
    if (auto e = self.lock()) e->tabViewDidSelectTabViewItem(t, &item);
  };
  csTabControl = tabs;

  View& general = *panes[0];
  View& auth = *panes[1];
  View& options = *panes[2];
  View& net = *panes[3];
  View& proxy = *panes[4];
  View& advanced = *panes[5];
  buildGeneralPane(general);
  buildAuthenticationPane(auth);
  // Has to follow buildAuthenticationPane, since it ends by placing the certificate view in
  // csCertViewArea, which that method creates.
  buildAuthenticationViews();
  buildOptionsPane(options);
  buildNetworkingPane(net);
  buildProxyPane(proxy);
  const auto advancedScroll = buildAdvancedPane(advanced);

  Builder b{weak_from_this()};
  // Escape triggers Cancel and Return triggers Save. Both buttons are built at x 0 and get their
  // real positions from layoutButtonsFromRight in presentEditor.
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

  // Runs once all panes and authentication views exist, as it dereferences each one. The
  // authentication views are listed separately because some are not in the window yet and the
  // others sit inside boxes, where a pass over their pane would miss them.
  for (View* v : {&general, &auth, &options, &net, &proxy, &advanced, csTlsAuthView.get(), csSSLTLSView.get(),
                  csSSLTLSSystemIdentityView.get(), csSSLTLSPCKS11View.get(), csSSLTLSPCKS12View.get(),
                  csStaticView.get()})
    alignLabelsWithControls(*v);
  for (View* v : {&general, &auth, &options, &proxy}) pinToTop(*v);
  // The route table takes the extra height of its pane, as the scroll view does in the advanced
  // pane.
  if (auto table = csRouteTable.lock()) pinToTop(net, {table});
  pinToTop(advanced, {advancedScroll});

  // From here the editor owns the window. Until this line the local pointer is what keeps it, and
  // with it the controls behind weak outlets, alive.
  editorWindow = window;
  // Created after the buttons that use it; they look it up on each click and tolerate its absence.
  routeListObject = RouteTable::create();
  buildPkcs11NamesWindow();
}

void OpenVPNEditor::buildGeneralPane(View& general) {
  Builder b{weak_from_this()};
  // General.
  Builder::label(general, "Name:", 0, 260);
  csNameField = Builder::field(general, "csNameField", 158, 258);
  Builder::label(general, "Server address:", 0, 230);
  csAddressField = Builder::field(general, "csAddressField", 158, 228);
  Builder::label(general, "Port:", 0, 200);
  csPortField = Builder::field(general, "csPortField", 158, 198, 80);
  {
    auto protocol = Builder::popUp(general, "csProtocolMenu", 250, 196,
                                   {"TCP", "UDP", "TCP (IPv4)", "UDP (IPv4)", "TCP (IPv6)", "UDP (IPv6)"}, 160);
    // The tag records the protocol's place in the list, so it can be found whatever the language
    // of the titles: "UDP (IPv4)" gets 3. Reordering or inserting entries changes the tags.
    for (int i = 0; i < protocol->numberOfItems(); ++i) protocol->itemAtIndex(i)->tag = i;
    csProtocolMenu = protocol;
  }
  Builder::label(general, "Device:", 0, 170);
  {
    // Built by hand because Builder::popUp would localise the titles.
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
}

void OpenVPNEditor::buildAuthenticationPane(View& auth) {
  Builder b{weak_from_this()};
  // Authentication.
  Builder::label(auth, "Authentication:", 0, 270);
  {
    // The five kinds of credentials each have a view of their own, built by
    // buildAuthenticationViews in the same order. The first is selected here and its view is the
    // one shown first.
    auto type = Builder::popUp(auth, "csCertTypeMenu", 158, 266,
                               {"SSL/TLS certificate", "System identity", "PKCS#11 token", "PKCS#12 file", "Static key"});
    type->setAction(b.act(&E::certAuthChanged));
    csCertTypeMenu = type;
  }
  // Fills the pane up to y 260, just under the menu at 266, and holds one certificate view at a
  // time.
  csCertViewArea = Builder::box(auth, "csCertViewArea", Rect(0, 0, 600, 260));
}

void OpenVPNEditor::buildAuthenticationViews() {
  Builder b{weak_from_this()};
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
  // Each certificate view has CA controls of its own, told apart by the number in their names.
  // That number is neither the view's place in the menu nor the number of its TLS box: the PKCS#11
  // view has csCAField2 and csTlsAuthViewArea3, the PKCS#12 view csCAField4 and
  // csTlsAuthViewArea2.
  b.file(*csSSLTLSView, "CA certificate:", "csCAField", 220, csCAField, csCAButton, &E::csCAField);
  b.file(*csSSLTLSView, "Certificate:", "csCertField", 190, csCertField, csCertButton, &E::csCertField);
  b.file(*csSSLTLSView, "Key:", "csKeyField", 160, csKeyField, csKeyButton, &E::csKeyField);
  // At 64 points the box takes the 60-point TLS view. It ends at y 144, clear of the key row,
  // whose button starts at 157.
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
    // Holds either the identity picker or the field for matching text, depending on the method.
    // Both views are built now and kept by strong outlets, so the one not shown survives.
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
    // Matches the method menu, which starts on its first entry, "Chosen identity".
    showInBox(csSystemIdentityEmptyView, csSystemIdentityIDView);
    // Beside the method, clear of the title and box that move under the identity.
    csSystemIdentityTokenCheckbox =
        Builder::checkbox(v, "csSystemIdentityTokenCheckbox", "Identity is on a token", 380, 190);
    // At the standard width it would reach 380 + 280 = 660, past the pane's 600.
    csSystemIdentityTokenCheckbox.lock()->sizeToFit();
    csTlsAuthViewArea4Title = Builder::namedLabel(v, "TLS authentication", "csTlsAuthViewArea4Title", {0, 114, 300, 16});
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
    // The first choice refers to the name field directly below the menu, so the wording depends on
    // that layout.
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

  // Has its own key direction menu and no box for the TLS view, which is not moved here.
  csStaticView = Builder::pane(250);
  csStaticView->setIdentifier("csStaticView");
  b.file(*csStaticView, "Static key:", "csSecretField", 220, csSecretField, csSecretButton, &E::csSecretField);
  Builder::label(*csStaticView, "Key direction:", 0, 192, 140);
  csSecretDirMenu = Builder::popUp(*csStaticView, "csSecretDirMenu", 146, 188, {"No direction", "0", "1"}, 150);

  // The starting state agrees with the first entry of the certificate type menu. Any change to
  // that entry has to be matched here.
  showInBox(csCertViewArea, csSSLTLSView);
  showInBox(csTlsAuthViewArea1, csTlsAuthView);
}

void OpenVPNEditor::buildOptionsPane(View& options) {
  Builder b{weak_from_this()};
  // Options.
  Builder::label(options, "Ping:", 0, 270);
  csPingField = Builder::field(options, "csPingField", 158, 268, 80);
  // Kept in an outlet because the editor changes this label, unlike the plain ones around it.
  csPingRestartLabel = Builder::namedLabel(options, "Restart after:", "csPingRestartLabel", {250, 270, 110, 20});
  csPingRestartField = Builder::field(options, "csPingRestartField", 366, 268, 80);
  // The checkboxes form two columns, at x 20 and 310; with the standard width of 280 they end at
  // 300 and 590, inside the pane.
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
    // Sits 6 points right of the menu, which ends at 156 + 220 = 376.
    auto icon = std::make_shared<CompatibilityWarningIconView>(Rect(382, 94, 20, 20));
    icon->setIdentifier("csCompatibilityWarningIcon");
    options.addSubview(icon);
    csCompatibilityWarningIcon = icon;
  }
}

void OpenVPNEditor::buildNetworkingPane(View& net) {
  Builder b{weak_from_this()};
  std::weak_ptr<E> self = weak_from_this();
  // Networking and DNS.
  Builder::label(net, "Send traffic:", 0, 270);
  csAllTrafficMenu = Builder::popUp(net, "csAllTrafficMenu", 156, 266,
                                    {"Only routes below", "All (IPv4 and IPv6)", "All IPv4", "All IPv6"});
  {
    auto table = std::make_shared<platform::TableView>(Rect(20, 192, 560, 68));
    table->setIdentifier("csRouteTable");
    // The identifiers are what tells the columns apart. Five columns of 110 take 550 of the
    // table's 560 points.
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
  csDefaultGatewayLabel = Builder::namedLabel(net, "Default gateway:", "csDefaultGatewayLabel", {0, 140, 150, 20});
  csDefaultGatewayField = Builder::field(net, "csDefaultGatewayField", 158, 138, 160);
  Builder::label(net, "Tunnel MTU:", 330, 140, 100);
  csTunMTUField = Builder::field(net, "csTunMTUField", 436, 138, 80);
  // Three pairs share this row, so the later labels are only 80 wide: the fields run 158 to 238,
  // 326 to 406 and 496 to 576, with the labels between them.
  Builder::label(net, "Fragment:", 0, 112);
  csFragmentationField = Builder::field(net, "csFragmentationField", 158, 110, 80);
  Builder::label(net, "Shaper:", 240, 112, 80);
  csShaperField = Builder::field(net, "csShaperField", 326, 110, 80);
  Builder::label(net, "Inactive:", 410, 112, 80);
  csInactiveField = Builder::field(net, "csInactiveField", 496, 110, 80);
  Builder::label(net, "DNS:", 0, 80);
  {
    // Narrower than the default 220, so that it ends at 352 and leaves 10 points before the
    // checkbox at 362.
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
}

void OpenVPNEditor::buildProxyPane(View& proxy) {
  Builder b{weak_from_this()};
  // Proxy and obfuscation.
  csUseProxyOption = Builder::checkbox(proxy, "csUseProxyOption", "Use a proxy", 20, 270, b.act(&E::useProxyTicked));
  Builder::label(proxy, "Proxy:", 0, 240);
  {
    auto type = Builder::popUp(proxy, "csProxyTypeMenu", 156, 236,
                               {"System HTTP proxy", "System SOCKS proxy", "HTTP proxy", "SOCKS proxy"});
    // Changing the proxy type calls proxyAuthChanged; the authentication menu further down has no
    // action of its own.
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
}

// Returns the scroll view because the outlet keeps only the text view inside it, while
// loadEditorWindow needs the outer view to make it the one that grows.
std::shared_ptr<View> OpenVPNEditor::buildAdvancedPane(View& advanced) {
  Builder b{weak_from_this()};
  // Scripts and advanced commands.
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
  // The text view is the scroll view's document and starts at the same size, 560 by 180.
  csAdvancedCmdsField = std::make_shared<platform::TextView>(Rect(0, 0, 560, 180));
  csAdvancedCmdsField->setIdentifier("csAdvancedCmdsField");
  advancedScroll->setDocumentView(csAdvancedCmdsField);
  advanced.addSubview(advancedScroll);
  return advancedScroll;
}


// Built once along with the editor and kept for later use; nothing here shows it. Its buttons hold
// the editor weakly, for the same reason as in Builder::act.
void OpenVPNEditor::buildPkcs11NamesWindow() {
  std::weak_ptr<OpenVPNEditor> self = weak_from_this();
  auto window = std::make_shared<platform::Window>(Rect(0, 0, 680, 120), platform::WindowStyleMask::titled);
  window->setTitle(localizedString("PKCS11 Names"));
  auto content = window->contentView();
  // As tall as a CertificateMenuItemView row, so that the closed menu has room for one. No items
  // are added here.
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
  // Both buttons are at x 0 until this call places them, so it must come after they are added and
  // sized.
  layoutButtonsFromRight(window.get(), {ok, cancel});
  detectPkcs11NamesWin = window;
  detectPkcs11NamesWinMenu = menu;
}

// Prepares the window for each showing and opens it as a sheet. loadEditorWindow must have run,
// since editorWindow is used without a check. If the parent window is gone, the preparation still
// happens but no sheet appears.
void OpenVPNEditor::presentEditor() {
  if (auto checkbox = need(csIgnoreServerDNSCheckbox)) {
    // Built 280 wide at x 362, the checkbox would reach 642 in a pane of 600, so it is fitted to
    // its translated title before its position is judged.
    checkbox->sizeToFit();
    const Rect f = checkbox->frame();
    // Its frame is in the pane's coordinates, so the pane's width is its limit.
    const View* pane = checkbox->superview();
    if (f.x() + f.width() > (pane ? pane->frame().width() : editorWindow->frame().width()))
      if (auto menu = need(csAllTrafficMenu)) checkbox->setFrameOrigin({menu->frame().x(), f.y()});
  }
  layoutButtonsFromRight(editorWindow.get(), {csSaveButton.lock(), csCancelButton.lock()});
  // Returns to the height the window was built with, without animation as it is not yet on screen,
  // so a height left by an earlier use does not carry over.
  setWindowHeight(382, false);
  if (auto tabs = need(csTabControl)) tabs->selectFirstTabViewItem();
  if (auto parent = parentWindow.lock()) parent->beginSheet(*editorWindow);
}

// The commands are OpenVPN configuration text, where straight quotes and plain hyphens have
// meaning; a typographic quote or a long dash put in while typing would change what a line says.
// Does nothing before the advanced pane is built.
void OpenVPNEditor::switchOffSubstitutions() {
  if (!csAdvancedCmdsField) return;
  csAdvancedCmdsField->setAutomaticQuoteSubstitutionEnabled(false);
  csAdvancedCmdsField->setAutomaticDashSubstitutionEnabled(false);
  csAdvancedCmdsField->setAutomaticTextReplacementEnabled(false);
}

void OpenVPNEditor::setWindowHeight(double height, bool animate) {
  Rect f = editorWindow->frame();
  // The origin is the lower left corner, so y drops by as much as the height grows and the top
  // edge stays still. From y 400 and height 382, a height of 450 gives y 400 - 68 = 332, and the
  // top is 782 both times. The tabs take up the 68 points.
  const double y = f.y() - (height - f.height());
  editorWindow->setFrame(Rect(f.x(), y, f.width(), height), true, animate);
}

}  // namespace tamberlyn
