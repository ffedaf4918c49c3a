// The connection editor's form on the headless host: the new-connection reset compared outlet by
// outlet, the window heights of the certificate types and tabs, the sheet, and the control
// actions with scripted open panels.

#include <gtest/gtest.h>

#include <set>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"
#include "CorvantisCore/Core/Platform.hpp"
#include "CorvantisCrypto/Certificates/Certificate.hpp"
#include "Tamberlyn/Editor/KeychainCertificateView.hpp"
#include "Tamberlyn/Editor/OpenVPNEditor.hpp"
#include "Tamberlyn/Editor/WarningIconView.hpp"
#include "Tamberlyn/Connections/VPNConnectionManager.hpp"
#include "Tamberlyn/OpenVPN/OpenVPNGUIConnection.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/RunLoop.hpp"
#include "platform/foundation/LocalizedString.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/Box.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/HeadlessHost.hpp"
#include "platform/ui/PathControl.hpp"
#include "platform/ui/PopUpButton.hpp"
#include "platform/ui/TabView.hpp"
#include "platform/ui/TableView.hpp"
#include "platform/ui/TextField.hpp"
#include "platform/ui/TextView.hpp"
#include "tests/support/GoldenImage.hpp"
#include "tests/support/IdentityFiles.hpp"
#include "tests/support/SecretServiceSession.hpp"
#include "tests/support/WindowHostFixture.hpp"

namespace tamberlyn {
namespace {

using platform::Button;
using platform::ControlState;
using platform::PathControl;
using platform::PopUpButton;
using platform::TextField;

// One outlet as the tests compare it: its value, then e/d (enabled), then h when hidden.
std::string describe(const platform::View* view) {
  // An outlet that has gone gives a null pointer through lock().get(), and the word returned here
  // keeps the isHidden call at the end from running on it.
  if (!view) return "missing";
  std::string value;
  // The casts below run in order and the first match decides. A text view sets only its value and
  // leaves this at true, so it reads as enabled; a view that matches no cast comes out as an empty
  // value that is enabled.
  bool enabled = true;
  if (auto* b = dynamic_cast<const Button*>(view)) {
    // The title goes in as well as the state, so a file button that still said "Clear" after a
    // reset would not compare equal. A state other than on is written as [off].
    value = b->title() + (b->state() == ControlState::on ? "[on]" : "[off]");
    enabled = b->isEnabled();
  } else if (auto* p = dynamic_cast<const PopUpButton*>(view)) {
    value = std::to_string(p->indexOfSelectedItem());
    enabled = p->isEnabled();
  } else if (auto* f = dynamic_cast<const PathControl*>(view)) {
    value = f->url() ? f->url()->string() : "(none)";
    enabled = f->isEnabled();
  } else if (auto* t = dynamic_cast<const TextField*>(view)) {
    value = t->stringValue();
    enabled = t->isEnabled();
  } else if (auto* tv = dynamic_cast<const platform::TextView*>(view)) {
    value = tv->string();
  }
  // A ticked but disabled checkbox titled "Use DHCP" gives "Use DHCP[on] d", and an empty enabled
  // text field gives " e", with the leading blank. Hidden means the view's own flag; a hidden
  // ancestor does not show here.
  return value + (enabled ? " e" : " d") + (view->isHidden() ? " h" : "");
}

// Gives each test a visible parent window and a fresh editor. The tests drive the form through the
// editor's outlets, most of them weak pointers to views that the editor's window owns, so the
// helpers below lock them on use.
class OpenVPNEditorTest : public WindowHostTest {
 protected:
  void SetUp() override {
    WindowHostTest::SetUp();
    parent = std::make_shared<platform::Window>(platform::Rect(100, 100, 900, 700), platform::WindowStyleMask::titled);
    parent->orderFront();
    editor = OpenVPNEditor::create();
  }
  // The order matters. The proxy source is process-wide and would leak into the next test, the
  // sheet has to be ended while both windows still exist, and the host that the base class owns
  // goes last.
  void TearDown() override {
    corvantis::Platform::setSystemProxySettingsSource(nullptr);
    if (editor && editor->editorWindow && editor->editorWindow->isSheet()) parent->endSheet(*editor->editorWindow);
    editor.reset();
    parent.reset();
    WindowHostTest::TearDown();
  }

  // Lets animated frame changes reach their end.
  void settle() {
    // The predicate is always false, so each pass runs the main loop for its full 20 milliseconds
    // instead of returning early; three passes give a chained animation or queued block the chance
    // to finish.
    for (int i = 0; i < 3; ++i) {
      advance(1);
      platform::RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(20));
    }
  }
  // Settles before it reads, so the tests compare the final height and not a frame in the middle
  // of an animation.
  double height() {
    settle();
    return editor->editorWindow->frame().height();
  }
  // With y running up, maxY is the top edge. It does not settle by itself, so the tests that
  // compare it after a change call height() first.
  double top() { return editor->editorWindow->frame().maxY(); }

  // The local shared pointer ends with the call, so the reference stays good only because the
  // editor's window still owns the view. Do not keep it past the life of the editor.
  template <typename T>
  T& at(const std::weak_ptr<T>& outlet) {
    auto p = outlet.lock();
    EXPECT_TRUE(p);
    return *p;
  }
  // Picks the item as a user would, so the menu's action runs and the dependent controls follow.
  // The tests call selectItemAtIndex instead where they want the selection changed without that
  // action.
  void choose(const std::weak_ptr<PopUpButton>& menu, int index) { EXPECT_TRUE(at(menu).chooseItem(index)); }
  void click(const std::weak_ptr<Button>& button) { at(button).performClick(); }

  // Held strongly here because the editor keeps its parent only as a weak pointer, read through
  // parentWindow.lock().
  std::shared_ptr<platform::Window> parent;
  std::shared_ptr<OpenVPNEditor> editor;
};

// Moves the controls away from their defaults first and then resets the same editor, so a control
// that the reset forgets still shows its old value. On a fresh form the omission would pass
// unseen.
TEST_F(OpenVPNEditorTest, NewConnectionAfterADirtyEditShowsEveryDefault) {
  using platform::localizedString;
  const std::string select = localizedString("Select ...");
  auto& e = *editor;
  // A dirty edit: a proxy, a token, routes, files, odd menus and disabled controls.
  at(e.csNameField).setStringValue("Old");
  at(e.csAddressField).setStringValue("vpn.example.test");
  at(e.csPortField).setStringValue("443");
  // Selected by tag, without the action. The check after the reset goes by tag too, so the order
  // of the items in this menu does not matter to the test.
  at(e.csProtocolMenu).selectItemWithTag(4);
  choose(e.csDeviceMenu, 1);
  at(e.csAutoConnectOption).setState(ControlState::off);
  at(e.csConnectOnOpenOption).setState(ControlState::on);
  // The URLs are set directly, with no open panel, so the button titles do not follow and the next
  // loop has to set them by hand.
  for (auto* f : {&e.csCAField, &e.csCertField, &e.csKeyField, &e.csCAField2, &e.csCAField3, &e.csCAField4,
                  &e.csPcks12Field, &e.csSecretField, &e.csExtraAuthKeyField, &e.csBeforeConnectScriptField,
                  &e.csConnectedScriptField, &e.csDisonnectedScriptField})
    at(*f).setURL("/tmp/some.file");
  for (auto* b : {&e.csCAButton, &e.csCertButton, &e.csKeyButton, &e.csCAButton2, &e.csCAButton3, &e.csCAButton4,
                  &e.csPcks12Button, &e.csSecretButton, &e.csExtraAuthKeyButton, &e.csBeforeConnectScriptButton,
                  &e.csConnectedScriptButton, &e.csDisonnectedScriptButton})
    at(*b).setTitle(localizedString("Clear"));
  // These go through the menus' actions, so views and enabled states are dirtied along with the
  // indexes: type 2 moves the shared TLS view into another box, and extra authentication 1 makes
  // the direction menu usable.
  choose(e.csCertTypeMenu, 2);
  choose(e.csExtraAuthTypeMenu, 1);
  choose(e.csTlsDirMenu, 2);
  choose(e.csSecretDirMenu, 1);
  at(e.csPkcs11ProvidersField).setStringValue("\"/usr/lib/softhsm/libsofthsm2.so\"");
  at(e.csPkcs11NameField).setStringValue("pkcs11:token=x");
  choose(e.csPkcs11RetrievalMenu, 1);
  choose(e.csSystemIdentityMethodMenu, 1);
  at(e.csSystemIdentityIDField).setStringValue("CN=alice");
  at(e.csSystemIdentityTokenCheckbox).setState(ControlState::on);
  at(e.csPingField).setStringValue("10");
  at(e.csPingRestartField).setStringValue("60");
  // These four are on by default and the five after them off by default, so each is set to the
  // opposite of what the reset has to restore.
  for (auto* b : {&e.csPersistTunOption, &e.csPersistKeyOption, &e.csNoBindOption, &e.csPullOption})
    at(*b).setState(ControlState::off);
  for (auto* b : {&e.csPersistLocalIPOption, &e.csPersistRemoteIPOption, &e.csAuthenticationOption,
                  &e.csNsCertTypeServerOption, &e.csIgnoreServerDNSCheckbox})
    at(*b).setState(ControlState::on);
  choose(e.csCompressionMenu, 6);
  choose(e.csCompatibilityMenu, 3);
  choose(e.csAllTrafficMenu, 2);
  // A row holds the IP version, the network, the mask or prefix, the gateway and the metric, in
  // that order. "default" marks a gateway or metric that was not given.
  e.setRouteList(RouteList{{"4", "10.0.0.0", "255.0.0.0", "default", "default"}});
  for (auto* f : {&e.csDefaultGatewayField, &e.csTunMTUField, &e.csFragmentationField, &e.csShaperField,
                  &e.csInactiveField, &e.csDNSServersField, &e.csDNSDomainsField})
    at(*f).setStringValue("1");
  choose(e.csDNSModeMenu, 3);
  // setState does not run the checkbox's action, so useProxyTicked is called by hand. Without it
  // the proxy menus and fields would stay disabled, and the reset would have nothing to disable.
  at(e.csUseProxyOption).setState(ControlState::on);
  e.useProxyTicked();
  choose(e.csProxyTypeMenu, 3);
  choose(e.csProxyAuthMenu, 1);
  at(e.csProxyAddressField).setStringValue("proxy.test");
  at(e.csProxyPortField).setStringValue("1080");
  at(e.csObfuscationMenu).selectItemAtIndex(4);
  at(e.csObfuscationKeyField).setStringValue("k");
  at(e.csObfuscationKeyField).setEnabled(true);
  e.csAdvancedCmdsField->setString("verb 4");

  e.editNewConnection(parent);

  // Each entry pairs a view with the text that describe() must give. Device 0 leaves DHCP and IPv6
  // ticked but disabled, and with no proxy in use the proxy controls are disabled while the type
  // menu rests on 2. The advanced text is the one outlet reached with get(), since the editor
  // holds it strongly.
  const std::vector<std::pair<const platform::View*, std::string>> expected = {
      {e.csNameField.lock().get(), "My Connection e"},
      {e.csAddressField.lock().get(), " e"},
      {e.csPortField.lock().get(), "1194 e"},
      {e.csDeviceMenu.lock().get(), "0 e"},
      {e.csDHCPOption.lock().get(), localizedString("Use DHCP") + "[on] d"},
      {e.csIPv6Option.lock().get(), localizedString("Enable IPv6") + "[on] d"},
      {e.csAutoConnectOption.lock().get(), localizedString("Reconnect automatically") + "[on] e"},
      {e.csConnectOnOpenOption.lock().get(), localizedString("Connect on start") + "[off] e"},
      {e.csCertTypeMenu.lock().get(), "0 e"},
      {e.csCAField.lock().get(), "(none) e"},       {e.csCAButton.lock().get(), select + "[off] e"},
      {e.csCertField.lock().get(), "(none) e"},     {e.csCertButton.lock().get(), select + "[off] e"},
      {e.csKeyField.lock().get(), "(none) e"},      {e.csKeyButton.lock().get(), select + "[off] e"},
      {e.csCAField2.lock().get(), "(none) e"},      {e.csCAButton2.lock().get(), select + "[off] e"},
      {e.csCAField3.lock().get(), "(none) e"},      {e.csCAButton3.lock().get(), select + "[off] e"},
      {e.csCAField4.lock().get(), "(none) e"},      {e.csCAButton4.lock().get(), select + "[off] e"},
      {e.csPcks12Field.lock().get(), "(none) e"},   {e.csPcks12Button.lock().get(), select + "[off] e"},
      {e.csSecretField.lock().get(), "(none) e"},   {e.csSecretButton.lock().get(), select + "[off] e"},
      {e.csExtraAuthKeyField.lock().get(), "(none) d"},
      {e.csExtraAuthKeyButton.lock().get(), select + "[off] d"},
      {e.csBeforeConnectScriptField.lock().get(), "(none) e"},
      {e.csBeforeConnectScriptButton.lock().get(), select + "[off] e"},
      {e.csConnectedScriptField.lock().get(), "(none) e"},
      {e.csConnectedScriptButton.lock().get(), select + "[off] e"},
      {e.csDisonnectedScriptField.lock().get(), "(none) e"},
      {e.csDisonnectedScriptButton.lock().get(), select + "[off] e"},
      {e.csExtraAuthTypeMenu.lock().get(), "0 e"},
      {e.csTlsDirMenu.lock().get(), "0 d"},
      {e.csSecretDirMenu.lock().get(), "0 e"},
      {e.csPkcs11ProvidersField.lock().get(), " e"},
      {e.csPkcs11RetrievalMenu.lock().get(), "0 e"},
      {e.csPkcs11NameField.lock().get(), " e"},
      {e.csPkcs11NameDetectButton.lock().get(), localizedString("Detect") + "[off] e"},
      {e.csSystemIdentityMethodMenu.lock().get(), "0 e"},
      {e.csSystemIdentityIDField.lock().get(), " e"},
      {e.csSystemIdentityTokenCheckbox.lock().get(), localizedString("Identity is on a token") + "[off] e"},
      {e.csPingField.lock().get(), " e"},
      {e.csPingRestartField.lock().get(), " e"},
      {e.csPersistTunOption.lock().get(), localizedString("Persist tunnel") + "[on] e"},
      {e.csPersistKeyOption.lock().get(), localizedString("Persist key") + "[on] e"},
      {e.csPersistLocalIPOption.lock().get(), localizedString("Persist local address") + "[off] e"},
      {e.csPersistRemoteIPOption.lock().get(), localizedString("Persist remote address") + "[off] e"},
      {e.csAuthenticationOption.lock().get(), localizedString("User name and password") + "[off] e"},
      {e.csNoBindOption.lock().get(), localizedString("Do not bind a local port") + "[on] e"},
      {e.csPullOption.lock().get(), localizedString("Pull options from the server") + "[on] e"},
      {e.csNsCertTypeServerOption.lock().get(), localizedString("Require a server certificate") + "[off] e"},
      {e.csCompressionMenu.lock().get(), "0 e"},
      {e.csCompatibilityMenu.lock().get(), "0 e"},
      {e.csAllTrafficMenu.lock().get(), "0 e"},
      {e.csDefaultGatewayField.lock().get(), " e"},
      {e.csTunMTUField.lock().get(), " e"},
      {e.csFragmentationField.lock().get(), " e"},
      {e.csShaperField.lock().get(), " e"},
      {e.csInactiveField.lock().get(), " e"},
      {e.csDNSModeMenu.lock().get(), "0 e"},
      {e.csIgnoreServerDNSCheckbox.lock().get(), localizedString("Ignore the server's DNS settings") + "[off] e"},
      {e.csUseProxyOption.lock().get(), localizedString("Use a proxy") + "[off] e"},
      {e.csProxyTypeMenu.lock().get(), "2 d"},
      {e.csProxyAddressField.lock().get(), " d"},
      {e.csProxyPortField.lock().get(), " d"},
      {e.csProxyAuthMenu.lock().get(), "0 d"},
      {e.csObfuscationMenu.lock().get(), "0 e"},
      {e.csObfuscationKeyField.lock().get(), " d"},
      {e.csAdvancedCmdsField.get(), " e"},
  };
  // The assertion ends the test at a missing outlet, before its identifier is read for the
  // message, while a wrong value only fails and lets the remaining controls be compared.
  for (const auto& [view, want] : expected) {
    ASSERT_TRUE(view);
    EXPECT_EQ(describe(view), want) << view->identifier();
  }
  EXPECT_EQ(at(e.csProtocolMenu).selectedItem()->tag, 1);
  // Proxy type 3, chosen in the dirty edit, hides the authentication items 2 and 3. Since they are
  // hidden one by one inside the menu, describe() cannot see it and the reset must bring them
  // back.
  for (int i : {2, 3}) EXPECT_FALSE(at(e.csProxyAuthMenu).itemAtIndex(i)->hidden) << i;
  // Compatibility index 3 made the warning icon visible, so resetting only the menu's index would
  // leave the icon behind.
  EXPECT_TRUE(at(e.csCompatibilityWarningIcon).isHidden());
  // The dirty edit had put the PKCS#11 view into the certificate area, the shared TLS view into
  // that view's own box, and the matching view into the identity area. The three checks make sure
  // that the reset moves all of them back.
  EXPECT_EQ(at(e.csCertViewArea).contentView(), e.csSSLTLSView);
  EXPECT_EQ(at(e.csTlsAuthViewArea1).contentView(), e.csTlsAuthView);
  EXPECT_EQ(at(e.csSystemIdentityEmptyView).contentView(), e.csSystemIdentityIDView);
  EXPECT_FALSE(at(e.csSystemIdentitySelectedView).shownCertificate());
  // routeList() returns an optional, so this holds only when there is a list and it is empty; an
  // absent list would not compare equal.
  EXPECT_EQ(e.routeList(), RouteList{});
  EXPECT_EQ(at(e.csRouteTable).numberOfRows(), 0);
  // The text is written out as configuration lines, where typographic quotes or dashes put in by
  // the text system would no longer be read as the plain characters that the user typed.
  EXPECT_FALSE(e.csAdvancedCmdsField->isAutomaticQuoteSubstitutionEnabled());
  EXPECT_FALSE(e.csAdvancedCmdsField->isAutomaticDashSubstitutionEnabled());
  EXPECT_TRUE(e.newConnectionFlag);
  // Together with the flag above, the missing connection is what sets a new form apart from an
  // edit: a save then has to create a connection instead of updating one.
  EXPECT_FALSE(e.connection);
  EXPECT_EQ(e.parentWindow.lock(), parent);
  EXPECT_TRUE(e.editorWindow->isSheet());
  EXPECT_EQ(at(e.csTabControl).indexOfSelectedTabViewItem(), 0);
}

// The Networking tab's + and − under the route list: compact square buttons, always enabled, that
// add a row through the add-route window and delete the selected row.
TEST_F(OpenVPNEditorTest, RouteListButtonsUnderTheListAddAndDeleteRows) {
  auto& e = *editor;
  e.editNewConnection(parent);
  // The buttons sit on tab 3. Unless it is selected, the check for a hidden ancestor below would
  // fail whatever the state of the buttons themselves.
  at(e.csTabControl).selectTabViewItemAtIndex(3);
  auto& table = at(e.csRouteTable);
  // The two buttons have no outlets in the editor, so they are looked up by identifier in the view
  // that holds the route table.
  auto* net = table.superview();
  ASSERT_TRUE(net);
  auto* add = dynamic_cast<Button*>(net->viewWithIdentifier("csAddRouteButton"));
  auto* remove = dynamic_cast<Button*>(net->viewWithIdentifier("csDeleteRouteButton"));
  ASSERT_TRUE(add && remove);
  for (auto* button : {add, remove}) {
    EXPECT_EQ(button->className(), "SmallSquareButtonCell");
    EXPECT_TRUE(button->isEnabled());
    EXPECT_FALSE(button->isHiddenOrHasHiddenAncestor());
    // Under the list, along its left edge, clear of the controls below.
    EXPECT_LE(button->frame().maxY(), table.frame().minY());
    // With y running up, the buttons' top lies at or below the table's bottom edge, and their own
    // bottom edge may be at most 30 lower, which rules out a pair that has slipped down the tab.
    EXPECT_GE(button->frame().minY(), table.frame().minY() - 30);
    EXPECT_LT(button->frame().x(), table.frame().x() + 60);
  }
  EXPECT_EQ(add->title(), "+");
  // The title is the true minus sign U+2212 and not the ASCII hyphen, so a lookup or comparison
  // with "-" would miss it.
  EXPECT_EQ(remove->title(), "\u2212");
  // Checks the two buttons against their remaining siblings. The table is left out because its
  // position relative to the buttons has already been checked.
  for (const auto& other : net->subviews())
    if (other.get() != add && other.get() != remove && other.get() != &table)
      for (auto* button : {add, remove}) EXPECT_FALSE(other->frame().intersects(button->frame())) << other->identifier();

  // The click opens the add-route window modally and does not return until that window closes. The
  // block that fills in and saves the form is therefore queued on the main queue before the click,
  // and runs inside the modal loop. Queued after it, the block would never be reached.
  const auto addWithButton = [&](int version, const std::string& route, const std::string& mask) {
    platform::DispatchQueue::main()->async([&, version, route, mask] {
      ASSERT_TRUE(e.routeListObject);
      auto& routes = *e.routeListObject;
      // Proves that the block runs while the route window is modal, and not before it has opened
      // or after it has closed.
      EXPECT_EQ(platform::Application::shared().modalWindow(), routes.routeWindow.get());
      routes.ipVersionMenu.lock()->chooseItem(version);
      routes.routeField.lock()->setStringValue(route);
      routes.maskField.lock()->setStringValue(mask);
      routes.saveAdd();
    });
    add->performClick();
  };
  addWithButton(0, "10.77.0.0", "24");
  addWithButton(1, "fd00:77::", "64");
  EXPECT_EQ(e.routeList(), (RouteList{{"4", "10.77.0.0", "255.255.255.0", "default", "default"},
                                      {"6", "fd00:77::", "64", "default", "default"}}));
  EXPECT_EQ(table.numberOfRows(), 2);

  // Without a selection − changes nothing; with the first row selected it goes.
  table.deselectAll();
  remove->performClick();
  EXPECT_EQ(table.numberOfRows(), 2);
  table.selectRowIndexes({0}, false);
  remove->performClick();
  // The IPv6 row remains, so the row deleted was the selected one, and the list and the table
  // agree on what is left.
  EXPECT_EQ(e.routeList(), (RouteList{{"6", "fd00:77::", "64", "default", "default"}}));
  EXPECT_EQ(table.numberOfRows(), 1);
}

// A change of height must move only the bottom edge, so that the sheet does not drift from the
// place where it hangs. With y up, growing from 382 to 412 has to lower the origin by 30 while
// maxY stays the same.
TEST_F(OpenVPNEditorTest, HeightsKeepTheTopEdge) {
  auto& e = *editor;
  e.editNewConnection(parent);
  EXPECT_EQ(height(), 382);
  auto tabs = e.csTabControl.lock();
  const double topEdge = top();

  // Certificate types, on the authentication tab.
  tabs->selectTabViewItemAtIndex(1);
  // tlsBox is the box that should hold the one shared TLS view for this type. It is left empty for
  // the static key, whose view has no such box.
  struct Case {
    int index;
    double height;
    std::shared_ptr<platform::View> view;
    std::weak_ptr<platform::Box> tlsBox;
  };
  // The box numbers do not follow the menu index: index 1 uses area 4, index 2 area 3 and index 3
  // area 2. Keep this in mind when adding a type.
  const std::vector<Case> types = {{0, 412, e.csSSLTLSView, e.csTlsAuthViewArea1},
                                   {1, 444, e.csSSLTLSSystemIdentityView, e.csTlsAuthViewArea4},
                                   {2, 454, e.csSSLTLSPCKS11View, e.csTlsAuthViewArea3},
                                   {3, 372, e.csSSLTLSPCKS12View, e.csTlsAuthViewArea2},
                                   {4, 270, e.csStaticView, {}}};
  for (const auto& c : types) {
    choose(e.csCertTypeMenu, c.index);
    EXPECT_EQ(height(), c.height) << c.index;
    EXPECT_EQ(top(), topEdge) << c.index;
    EXPECT_EQ(at(e.csCertViewArea).contentView(), c.view) << c.index;
    // The TLS view is a single object and a view has one parent at a time, so it has to be moved
    // on every change of type. An empty weak pointer locks to null, which skips the check for the
    // static key.
    if (auto box = c.tlsBox.lock()) EXPECT_EQ(box->contentView(), e.csTlsAuthView) << c.index;
  }
  // Out of range: the static key view. The last shared view stays alive out of its box.
  at(e.csCertTypeMenu).selectItemAtIndex(0);
  // The five known types take the indexes 0 to 4, so three more titles make 7 a valid item that no
  // certificate type stands for.
  at(e.csCertTypeMenu).addItemWithTitle("Extra");
  at(e.csCertTypeMenu).addItemWithTitle("Extra 2");
  at(e.csCertTypeMenu).addItemWithTitle("Extra 3");
  choose(e.csCertTypeMenu, 7);
  EXPECT_EQ(height(), 270);
  EXPECT_EQ(at(e.csCertViewArea).contentView(), e.csStaticView);
  // The editor holds its exchangeable views strongly. If only the box owned the SSL/TLS view,
  // taking it out for another type would destroy it.
  EXPECT_TRUE(e.csSSLTLSView);

  // Tabs.
  at(e.csCertTypeMenu).selectItemAtIndex(1);
  const std::vector<std::pair<int, double>> tabHeights = {{0, 382}, {1, 444}, {2, 392}, {3, 510}, {4, 390}, {5, 438}};
  for (const auto& [tab, h] : tabHeights) {
    tabs->selectTabViewItemAtIndex(tab);
    EXPECT_EQ(height(), h) << "tab " << tab;
    EXPECT_EQ(top(), topEdge) << "tab " << tab;
  }
  // Tab 1 with a system identity also runs the method rule.
  tabs->selectTabViewItemAtIndex(0);
  at(e.csSystemIdentityMethodMenu).selectItemAtIndex(1);
  tabs->selectTabViewItemAtIndex(1);
  EXPECT_EQ(at(e.csSystemIdentityEmptyView).contentView(), e.csSystemIdentityMatchView);
  // Tab 3 applies the DNS rule before its height.
  at(e.csDNSModeMenu).selectItemAtIndex(3);
  tabs->selectTabViewItemAtIndex(3);
  EXPECT_FALSE(at(e.csDNSServersField).isEnabled());
  EXPECT_FALSE(at(e.csIgnoreServerDNSCheckbox).isEnabled());
  EXPECT_EQ(height(), 510);

  // Presenting again: 382 at once and the first tab.
  e.presentEditor();
  // Reads the frame without settling, unlike height(), to show that presenting sets the size at
  // once and does not animate down from the 510 of the last tab.
  EXPECT_EQ(e.editorWindow->frame().height(), 382);
  EXPECT_EQ(top(), topEdge);
  EXPECT_EQ(tabs->indexOfSelectedTabViewItem(), 0);
}

TEST_F(OpenVPNEditorTest, NoParentWindowShowsNoSheet) {
  auto& e = *editor;
  std::weak_ptr<platform::Window> gone;
  {
    auto shortLived = std::make_shared<platform::Window>(platform::Rect(0, 0, 500, 500), platform::WindowStyleMask::titled);
    gone = shortLived;
    // Without a parent the form is still reset and sized to 382, as checked below, but there is no
    // window to attach a sheet to, so the editor stays invisible.
    e.editNewConnection(nullptr);
  }
  EXPECT_FALSE(e.editorWindow->isSheet());
  EXPECT_FALSE(e.editorWindow->isVisible());
  EXPECT_EQ(e.editorWindow->frame().height(), 382);
  e.cancelEditor();  // nothing to end
  EXPECT_FALSE(e.editorWindow->isVisible());

  // The same editor then works with a real parent, so the presentation without one has left no
  // state behind that would block the sheet.
  e.editNewConnection(parent);
  ASSERT_TRUE(e.editorWindow->isSheet());
  click(e.csCancelButton);
  EXPECT_FALSE(e.editorWindow->isSheet());
  EXPECT_FALSE(e.editorWindow->isVisible());
}

// The rule depends on the width of the title: the checkbox keeps its designed place as long as it
// fits in the window, and otherwise moves left to the x of the traffic menu. Both cases run on one
// editor because the rule is applied anew whenever the form is opened.
TEST_F(OpenVPNEditorTest, DNSCheckboxMovesOnlyPastTheRightEdge) {
  auto& e = *editor;
  auto checkbox = e.csIgnoreServerDNSCheckbox.lock();
  const double menuX = at(e.csAllTrafficMenu).frame().x();
  const double startX = checkbox->frame().x();
  const double y = checkbox->frame().y();
  e.editNewConnection(nullptr);
  EXPECT_EQ(checkbox->frame().x(), startX);  // the short title fits
  EXPECT_LE(checkbox->frame().maxX(), e.editorWindow->frame().width());

  // Stands for a long translation. A title of this length no longer fits to the right of the
  // starting place, so x has to change, while y must stay on the same row.
  checkbox->setTitle("Ignore every DNS setting that the server pushes, whatever kind of setting it happens to be");
  e.editNewConnection(nullptr);
  EXPECT_EQ(checkbox->frame().x(), menuX);
  EXPECT_EQ(checkbox->frame().y(), y);
}


// --- the window's looks ---------------------------------------------------------------------------

// Each tab, and the authentication tab with each certificate type, as the user opens them.
struct Look {
  // Names the look in failure messages and, after "editor-", the golden picture it is compared
  // with, so renaming an entry means renaming its picture too.
  const char* name;
  int tab;
  int certType;
};
// Only tab 1 appears more than once, with each of the five certificate types. The other tabs use
// type 0, so that nothing from an earlier look carries over.
const Look looks[] = {{"general", 0, 0},        {"ssl-tls", 1, 0}, {"system-identity", 1, 1},
                      {"pkcs11", 1, 2},         {"pkcs12", 1, 3},  {"static-key", 1, 4},
                      {"options", 2, 0},        {"networking", 3, 0}, {"proxy", 4, 0},
                      {"advanced", 5, 0}};

// Adds what the tests of the appearance share: opening one look, and measuring views in the
// coordinates of the window.
class EditorLooksTest : public OpenVPNEditorTest {
 protected:
  // Goes to a different tab first, because the certificate type is set without its action and
  // takes effect when its tab opens. For "pkcs11" the steps are tab 0, type 2, tab 1. The general
  // look is itself tab 0, so it detours over tab 2.
  void show(const Look& look) {
    auto tabs = editor->csTabControl.lock();
    tabs->selectTabViewItemAtIndex(look.tab == 0 ? 2 : 0);
    at(editor->csCertTypeMenu).selectItemAtIndex(look.certType);
    tabs->selectTabViewItemAtIndex(look.tab);
    settle();
  }
  platform::View& content() { return *editor->editorWindow->contentView(); }
  // A view's frame in the window's content, y up.
  platform::Rect inWindow(const platform::View& v) { return v.convertRectTo(v.bounds(), nullptr); }
};

// Labels and input fields share one class, so a label is told by what it lacks: it cannot be
// edited and has neither bezel nor border.
bool isLabel(const platform::View& v) {
  auto* t = dynamic_cast<const TextField*>(&v);
  return t && !t->isEditable() && !t->isBezeled() && !t->isBordered();
}
// The kinds of control that need a label beside them: input fields, menus and path fields.
// Checkboxes and push buttons carry their own title and are left out.
bool isLabelled(const platform::View& v) {
  return (dynamic_cast<const TextField*>(&v) && !isLabel(v)) || dynamic_cast<const PopUpButton*>(&v) ||
         dynamic_cast<const PathControl*>(&v);
}
// Collects the descendants with each parent before its children, leaving out the starting view. A
// hidden view is skipped with all that lies under it, since its children's own flags would still
// call them visible.
void visibleViews(platform::View& in, std::vector<platform::View*>& out) {
  for (const auto& v : in.subviews()) {
    if (v->isHidden()) continue;
    out.push_back(v.get());
    visibleViews(*v, out);
  }
}

// Checks the geometry for every look, because the window changes its height between them and the
// tab view has to be fitted again each time.
TEST_F(EditorLooksTest, TheTabsStayAtTheTopAndEveryControlInsideThem) {
  auto& e = *editor;
  e.editNewConnection(parent);
  auto tabs = e.csTabControl.lock();
  for (const auto& look : looks) {
    show(look);
    const double height = content().frame().height();
    // With y up, the tab view ends 12 below the top of the content and begins 50 above its bottom.
    // Both margins are fixed, so the tab view takes up the whole change in the window's height.
    EXPECT_EQ(tabs->frame().maxY(), height - 12) << look.name << " in a window " << height << " high";
    EXPECT_EQ(tabs->frame().y(), 50) << look.name;
    // The area inside the tab view, below its row of tabs, converted to window coordinates so that
    // controls nested at different depths can be compared with it.
    const platform::Rect box = tabs->convertRectTo(tabs->contentRect(), nullptr);
    std::vector<platform::View*> shown;
    visibleViews(*tabs, shown);
    for (platform::View* v : shown) {
      // Boxes and plain containers may reach up to or past the edge of the area; only real
      // controls have to lie fully inside it.
      if (!dynamic_cast<platform::Control*>(v)) continue;
      const platform::Rect f = inWindow(*v);
      EXPECT_TRUE(f.x() >= box.x() && f.maxX() <= box.maxX() && f.y() >= box.y() && f.maxY() <= box.maxY())
          << look.name << ": " << v->className() << " " << v->identifier() << " at " << f.x() << "," << f.y() << " "
          << f.width() << "x" << f.height();
    }
  }
  // The text of the DNS checkbox fits in it.
  auto dns = e.csIgnoreServerDNSCheckbox.lock();
  EXPECT_GE(dns->frame().width(), dns->intrinsicContentSize().width);
  // Cancel and Save stand apart.
  EXPECT_EQ(at(e.csSaveButton).frame().x() - at(e.csCancelButton).frame().maxX(), 12);
}

// The lowest row of dark ink in a rectangle of the picture (y up, as the window's), -1 for none.
int lowestInk(const platform::Image& image, const platform::Rect& r, double height) {
  // Rows of the picture count downwards while the rectangle has y up, so the two are flipped
  // against the height. In a picture 400 high, a rectangle from y 100 to 120 covers the rows 280
  // to 299. The scan starts at 299 and climbs, so the first hit is the lowest ink.
  for (int y = static_cast<int>(height - r.y()) - 1; y >= static_cast<int>(height - r.maxY()); --y)
    for (int x = static_cast<int>(r.x()); x < static_cast<int>(r.maxX()); ++x) {
      const platform::RGBA p = image.pixel(x, y);
      // Only nearly opaque, dark pixels count. The soft edges of smoothed glyphs, light borders
      // and grey backgrounds stay out, or they would be taken for the foot of the text.
      if (p.alpha > 0.6 && (p.red + p.green + p.blue) / 3 < 0.3) return y;
    }
  return -1;
}

// Measures baselines in the rendered picture instead of trusting frames. A label and its control
// can differ in height and padding, so aligned frames would not prove aligned text.
TEST_F(EditorLooksTest, LabelsSitOnTheBaselinesOfTheirControls) {
  auto& e = *editor;
  e.editNewConnection(parent);
  for (const auto& look : looks) {
    show(look);
    std::vector<platform::View*> shown;
    visibleViews(*e.csTabControl.lock(), shown);
    // Every labelled control and its label, each showing Hs, whose foot is the baseline.
    std::vector<std::pair<platform::View*, platform::View*>> pairs;
    for (platform::View* control : shown) {
      if (!isLabelled(*control)) continue;
      const platform::Rect c = control->frame();
      // Its label is the nearest view to its left on its row.
      platform::View* label = nullptr;
      for (const auto& v : control->superview()->subviews()) {
        const platform::Rect l = v->frame();
        // A candidate has to be visible, end no more than 1 past the control's left edge, and
        // share some height with the control. Views that only touch its row from above or below
        // are ruled out.
        if (v->isHidden() || l.maxX() > c.x() + 1 || l.maxY() <= c.y() || l.y() >= c.maxY()) continue;
        // Among the candidates, the one that reaches furthest right is the nearest.
        if (!label || l.maxX() > label->frame().maxX()) label = v.get();
      }
      // If the nearest view is another control, this one has no label of its own, as with the
      // second of two fields in a row, and it must not be paired with a label further left.
      if (!label || !isLabel(*label)) continue;
      pairs.emplace_back(label, control);
      // A capital H stands flat on the baseline and has no descender. With real texts, a letter
      // such as g or p would put the lowest ink below the baseline.
      static_cast<TextField*>(label)->setStringValue("HHHH");
      if (auto* t = dynamic_cast<TextField*>(control)) t->setStringValue("HHHH");
      // A menu draws the title of its selected item, so the test text is added as a new last item
      // and selected. The indexes of the existing items do not change.
      if (auto* m = dynamic_cast<PopUpButton*>(control)) {
        m->addItemWithTitle("HHHH");
        m->selectItemAtIndex(m->numberOfItems() - 1);
      }
      if (auto* p = dynamic_cast<PathControl*>(control)) p->setURL(std::filesystem::path("/HHHH"));
      // Enables the control so that a dimmed look cannot lighten its text beyond what lowestInk
      // counts as dark.
      static_cast<platform::Control*>(control)->setEnabled(true);
    }
    // Without this, a look in which no pair was found would pass with nothing compared.
    ASSERT_FALSE(pairs.empty()) << look.name;
    const double height = content().frame().height();
    // Scale 1 gives one pixel per point, so the window rectangles can be used as picture
    // coordinates unchanged. The white background keeps transparent areas from being read as ink.
    auto drawn = platform::HeadlessHost::renderView(content(), 1, platform::Color::whiteColor());
    for (auto [label, control] : pairs) {
      const int l = lowestInk(*drawn, inWindow(*label), height);
      const int c = lowestInk(*drawn, inWindow(*control), height);
      // lowestInk gives -1 when it finds nothing. Two misses would otherwise compare as equal and
      // hide a text that was not drawn at all.
      ASSERT_GE(l, 0) << look.name;
      ASSERT_GE(c, 0) << look.name;
      EXPECT_NEAR(l, c, 1) << look.name << ": the label of " << control->className() << " "
                           << control->identifier();
    }
    // The next look starts from the defaults again.
    e.editNewConnection(parent);
  }
}

// Draws each look once more as it stands and compares it with its stored picture. The trace names
// the look, since one test covers all ten.
TEST_F(EditorLooksTest, EachTabMatchesItsPicture) {
  auto& e = *editor;
  e.editNewConnection(parent);
  for (const auto& look : looks) {
    show(look);
    SCOPED_TRACE(look.name);
    platform::testing::expectMatchesGolden(*platform::HeadlessHost::renderView(content(), 1),
                                           std::string("editor-") + look.name, 1);
  }
}

// --- control actions ----------------------------------------------------------------------------

TEST_F(OpenVPNEditorTest, FileButtonsChooseAndClear) {
  using platform::localizedString;
  auto& e = *editor;
  e.editNewConnection(parent);
  // The click opens the panel modally and waits for the reply, so the answer must be scripted
  // before the click.
  host->scriptOpenPanel("", {platform::ModalResponse::ok, {"/etc/hosts"}});
  click(e.csCAButton);
  EXPECT_EQ(at(e.csCAField).url(), std::filesystem::path("/etc/hosts"));
  // The title is the button's state: after a file has been chosen it says "Clear", and the next
  // click clears the field instead of opening a panel.
  EXPECT_EQ(at(e.csCAButton).title(), localizedString("Clear"));
  ASSERT_FALSE(host->modalRequests().empty());
  // This reference points into the host's list of requests. It is used before the next panel
  // opens, because a growing list may move its entries.
  const auto& request = host->modalRequests().back();
  EXPECT_TRUE(request.canChooseFiles);
  EXPECT_FALSE(request.canChooseDirectories);
  EXPECT_TRUE(request.allowedFileExtensions.empty());
  const size_t panels = host->modalRequests().size();

  // Clear: no panel.
  click(e.csCAButton);
  EXPECT_FALSE(at(e.csCAField).url());
  EXPECT_EQ(at(e.csCAButton).title(), "Select ...");
  EXPECT_EQ(host->modalRequests().size(), panels);

  // Cancel changes nothing; every file button reaches its own field.
  host->scriptOpenPanel("", {platform::ModalResponse::cancel, {}});
  click(e.csKeyButton);
  EXPECT_FALSE(at(e.csKeyField).url());
  // One scripted answer serves all eleven clicks below, so each field has to end up with the same
  // path, whichever button was clicked.
  host->scriptOpenPanel("", {platform::ModalResponse::ok, {"/tmp/x.sh"}});
  const std::vector<std::pair<std::weak_ptr<Button>*, std::weak_ptr<PathControl>*>> pairs = {
      {&e.csCAButton2, &e.csCAField2}, {&e.csCAButton3, &e.csCAField3}, {&e.csCAButton4, &e.csCAField4},
      {&e.csCertButton, &e.csCertField}, {&e.csKeyButton, &e.csKeyField}, {&e.csExtraAuthKeyButton, &e.csExtraAuthKeyField},
      {&e.csSecretButton, &e.csSecretField}, {&e.csPcks12Button, &e.csPcks12Field},
      {&e.csBeforeConnectScriptButton, &e.csBeforeConnectScriptField},
      {&e.csConnectedScriptButton, &e.csConnectedScriptField},
      {&e.csDisonnectedScriptButton, &e.csDisonnectedScriptField}};
  for (auto [button, field] : pairs) {
    // The button for the extra authentication key is disabled while no extra authentication is
    // chosen, as on a new form, so it is enabled by hand before the click.
    at(*button).setEnabled(true);
    click(*button);
    EXPECT_EQ(at(*field).url(), std::filesystem::path("/tmp/x.sh")) << at(*field).identifier();
  }
  // The first CA button is not among the pairs. Its field was cleared above and must still be
  // empty, which would show a button wired to the wrong field.
  EXPECT_FALSE(at(e.csCAField).url());
}

// Providers are gathered in one text field instead of a path field, so each choice is appended to
// what is already there.
TEST_F(OpenVPNEditorTest, ProvidersAreAddedInQuotes) {
  auto& e = *editor;
  e.editNewConnection(parent);
  host->scriptOpenPanel("", {platform::ModalResponse::ok, {"/usr/lib/a"}});
  e.addPkcs11Provider();
  // Unlike the plain file buttons, this panel accepts folders too and opens at /usr/lib. The
  // request is read before the next panel adds another one.
  const auto& request = host->modalRequests().back();
  EXPECT_TRUE(request.canChooseFiles);
  EXPECT_TRUE(request.canChooseDirectories);
  EXPECT_EQ(request.directory, std::filesystem::path("/usr/lib"));
  host->scriptOpenPanel("", {platform::ModalResponse::ok, {"/usr/lib/b"}});
  e.addPkcs11Provider();
  // Each path gets its own quotes and a blank separates them, so a path that contains a blank
  // stays one parameter. The cancelled panel below must not append so much as a blank.
  EXPECT_EQ(at(e.csPkcs11ProvidersField).stringValue(), "\"/usr/lib/a\" \"/usr/lib/b\"");
  host->scriptOpenPanel("", {platform::ModalResponse::cancel, {}});
  e.addPkcs11Provider();
  EXPECT_EQ(at(e.csPkcs11ProvidersField).stringValue(), "\"/usr/lib/a\" \"/usr/lib/b\"");
}

// Goes through the rules by which one menu enables, resets or moves other controls, one group
// after another on a single form.
TEST_F(OpenVPNEditorTest, DependentControls) {
  auto& e = *editor;
  e.editNewConnection(parent);

  // tun/tap.
  at(e.csDHCPOption).setState(ControlState::off);
  choose(e.csDeviceMenu, 1);
  // The title is localized, so the comparison starts at the bracket that follows it.
  EXPECT_EQ(describe(e.csDHCPOption.lock().get()).substr(describe(e.csDHCPOption.lock().get()).find('[')), "[off] e");
  EXPECT_TRUE(at(e.csIPv6Option).isEnabled());
  EXPECT_EQ(at(e.csIPv6Option).state(), ControlState::off);
  // Going back to device 0 ticks and disables both options. The earlier "off" for DHCP is not
  // remembered: on the next switch to device 1 it comes back on, while IPv6 goes off once more.
  choose(e.csDeviceMenu, 0);
  for (auto* b : {&e.csDHCPOption, &e.csIPv6Option}) {
    EXPECT_FALSE(at(*b).isEnabled());
    EXPECT_EQ(at(*b).state(), ControlState::on);
  }
  choose(e.csDeviceMenu, 1);
  EXPECT_EQ(at(e.csDHCPOption).state(), ControlState::on);
  EXPECT_EQ(at(e.csIPv6Option).state(), ControlState::off);
  // An empty selection has no item that could be chosen, so the action is called by hand. It is
  // treated like device 0: both options are ticked and disabled.
  at(e.csDeviceMenu).selectItemAtIndex(-1);  // none selected
  e.deviceTypeChanged();
  EXPECT_FALSE(at(e.csDHCPOption).isEnabled());
  EXPECT_EQ(at(e.csIPv6Option).state(), ControlState::on);

  // Extra authentication.
  struct Extra {
    // index is the kind of extra authentication; the two flags say whether the direction menu and
    // the key controls may be used with it.
    int index;
    bool direction, key;
  };
  for (const Extra& c : {Extra{1, true, true}, {2, false, true}, {3, false, true}, {0, false, false}}) {
    // Sets direction 2 before each case, so a kind without a direction shows that it resets the
    // menu to 0. Only kind 1 keeps the 2.
    at(e.csTlsDirMenu).selectItemAtIndex(2);
    choose(e.csExtraAuthTypeMenu, c.index);
    EXPECT_EQ(at(e.csTlsDirMenu).isEnabled(), c.direction) << c.index;
    EXPECT_EQ(at(e.csTlsDirMenu).indexOfSelectedItem(), c.direction ? 2 : 0) << c.index;
    EXPECT_EQ(at(e.csExtraAuthKeyField).isEnabled(), c.key) << c.index;
    EXPECT_EQ(at(e.csExtraAuthKeyButton).isEnabled(), c.key) << c.index;
  }

  // PKCS#11 retrieval goes by the item's title.
  choose(e.csPkcs11RetrievalMenu, 1);
  EXPECT_FALSE(at(e.csPkcs11NameField).isEnabled());
  EXPECT_FALSE(at(e.csPkcs11NameDetectButton).isEnabled());
  choose(e.csPkcs11RetrievalMenu, 0);
  EXPECT_TRUE(at(e.csPkcs11NameField).isEnabled());
  // Item 0 stays selected and only its title changes, yet the name controls are disabled. The rule
  // compares titles, so whoever rewords this item has to change the rule along with it.
  at(e.csPkcs11RetrievalMenu).itemAtIndex(0)->title = "Use the name below";
  e.pkcs11RetrievalChanged();
  EXPECT_FALSE(at(e.csPkcs11NameField).isEnabled());
  EXPECT_FALSE(at(e.csPkcs11NameDetectButton).isEnabled());

  // Compatibility warning.
  for (auto [index, hidden] : std::vector<std::pair<int, bool>>{{2, false}, {1, true}, {3, false}, {0, true}}) {
    choose(e.csCompatibilityMenu, index);
    EXPECT_EQ(at(e.csCompatibilityWarningIcon).isHidden(), hidden) << index;
  }

  // DNS off disables its three controls.
  choose(e.csDNSModeMenu, 3);
  EXPECT_FALSE(at(e.csDNSDomainsField).isEnabled());
  // Leaving mode 3 must enable the controls again; a rule that only disables would pass the check
  // before this one.
  choose(e.csDNSModeMenu, 2);
  EXPECT_TRUE(at(e.csDNSDomainsField).isEnabled());
  EXPECT_TRUE(at(e.csIgnoreServerDNSCheckbox).isEnabled());

  // The identity method moves the title and the TLS box under the chosen view.
  const double emptyY = at(e.csSystemIdentityEmptyView).frame().y();
  for (auto [index, offset] : std::vector<std::pair<int, double>>{{1, 26}, {0, 16}}) {
    choose(e.csSystemIdentityMethodMenu, index);
    const auto title = at(e.csTlsAuthViewArea4Title).frame();
    const auto box = at(e.csTlsAuthViewArea4).frame();
    EXPECT_EQ(title.y(), emptyY - offset);
    // States that the box's top edge lies 6 above the title's top edge, written for an origin at
    // the bottom. With a title at y 100 that is 16 high and a box 90 high, the box starts at 32
    // and ends at 122.
    EXPECT_EQ(box.y(), title.y() + title.height() + 6 - box.height());
    EXPECT_EQ(at(e.csSystemIdentityEmptyView).contentView(),
              index == 1 ? e.csSystemIdentityMatchView : e.csSystemIdentityIDView);
  }
}

TEST_F(OpenVPNEditorTest, ProxyAndObfuscation) {
  auto& e = *editor;
  // Replaces the system's proxy settings with two fixed ones, so the result does not depend on the
  // machine that runs the test. TearDown removes the source again.
  corvantis::Platform::setSystemProxySettingsSource([] {
    return corvantis::Platform::proxySettingsFromEnvironment(
        {{"http_proxy", "http://web-proxy.test:3128"}, {"all_proxy", "socks5://socks-proxy.test:1080"}});
  });
  e.editNewConnection(parent);
  // The click both ticks the box and runs its action, which is what enables the four proxy
  // controls checked next.
  click(e.csUseProxyOption);
  EXPECT_EQ(at(e.csUseProxyOption).state(), ControlState::on);
  for (bool enabled : {at(e.csProxyTypeMenu).isEnabled(), at(e.csProxyAuthMenu).isEnabled(),
                       at(e.csProxyAddressField).isEnabled(), at(e.csProxyPortField).isEnabled()})
    EXPECT_TRUE(enabled);

  // authBefore is the authentication item selected before the proxy type changes, and authAfter
  // the one expected afterwards. basicShown says whether items 2 and 3 are offered with that type.
  struct Case {
    int type;
    int authBefore, authAfter;
    bool fieldsEnabled, basicShown;
    std::string address, port;
  };
  const auto httpProxy = corvantis::Platform::systemProxy("HTTP");
  // Not asserted, in contrast to the HTTP proxy: the SOCKS case below expects its address and port
  // if there are any and empty fields if not.
  const auto socksProxy = corvantis::Platform::systemProxy("SOCKS");
  ASSERT_TRUE(httpProxy);
  // Types 0 and 1 take the system's HTTP and SOCKS proxy, fill in its address and lock the fields;
  // types 2 and 3 are typed by hand and start empty. The SOCKS types do not offer items 2 and 3,
  // so a selected 2 or 3 falls back to 0, while item 1 is kept.
  const std::vector<Case> cases = {
      {0, 3, 3, false, true, httpProxy->address, std::to_string(httpProxy->port)},
      {1, 2, 0, false, false, socksProxy ? socksProxy->address : "", socksProxy ? std::to_string(socksProxy->port) : ""},
      {2, 2, 2, true, true, "", ""},
      {3, 3, 0, true, false, "", ""},
      {3, 1, 1, true, false, "", ""},
  };
  for (const auto& c : cases) {
    // Text that every case has to replace, either with the system's address or with nothing.
    at(e.csProxyAddressField).setStringValue("typed");
    // Puts the menu on a different type first, without its action, so that the choice below is a
    // change even when two cases in a row use the same type.
    at(e.csProxyTypeMenu).selectItemAtIndex(c.type == 0 ? 1 : 0);
    at(e.csProxyAuthMenu).selectItemAtIndex(c.authBefore);
    choose(e.csProxyTypeMenu, c.type);
    const std::string what = "type " + std::to_string(c.type) + " auth " + std::to_string(c.authBefore);
    EXPECT_EQ(at(e.csProxyAuthMenu).indexOfSelectedItem(), c.authAfter) << what;
    EXPECT_EQ(at(e.csProxyAddressField).isEnabled(), c.fieldsEnabled) << what;
    EXPECT_EQ(at(e.csProxyPortField).isEnabled(), c.fieldsEnabled) << what;
    // Items 2 and 3 must be hidden and disabled together. The other items are not touched by the
    // type.
    for (int i : {2, 3}) {
      EXPECT_EQ(at(e.csProxyAuthMenu).itemAtIndex(i)->hidden, !c.basicShown) << what;
      EXPECT_EQ(at(e.csProxyAuthMenu).itemAtIndex(i)->enabled, c.basicShown) << what;
    }
    EXPECT_EQ(at(e.csProxyAddressField).stringValue(), c.address) << what;
    EXPECT_EQ(at(e.csProxyPortField).stringValue(), c.port) << what;
  }

  // Obfuscation turns the proxy off once; the key only for scramblesuit and obfs4.
  choose(e.csObfuscationMenu, 1);
  EXPECT_EQ(at(e.csUseProxyOption).state(), ControlState::off);
  EXPECT_FALSE(at(e.csProxyTypeMenu).isEnabled());
  EXPECT_FALSE(at(e.csProxyAddressField).isEnabled());
  EXPECT_FALSE(at(e.csObfuscationKeyField).isEnabled());
  choose(e.csObfuscationMenu, 0);
  EXPECT_EQ(at(e.csUseProxyOption).state(), ControlState::off);
  for (auto [index, key] : std::vector<std::pair<int, bool>>{{3, true}, {2, false}, {4, true}, {0, false}}) {
    choose(e.csObfuscationMenu, index);
    EXPECT_EQ(at(e.csObfuscationKeyField).isEnabled(), key) << index;
  }
}

TEST(OpenVPNEditorHelpers, AddressesAndPrefixes) {
  // Entries that do not parse are dropped without an error, the empty one and the octet of 300
  // included, and the order of the rest is kept.
  const auto parsed = ipAddresses({"10.0.0.1", "not an address", "2001:db8::1", "", "300.1.1.1"});
  EXPECT_EQ(ipAddressStrings(parsed), (std::vector<std::string>{"10.0.0.1", "2001:db8::1"}));
  EXPECT_TRUE(ipAddressStrings({}).empty());
  EXPECT_TRUE(hasAnyPrefix("route 10.0.0.0", {"up ", "route "}));
  EXPECT_FALSE(hasAnyPrefix("route 10.0.0.0", {}));
  // A text shorter than the prefix is no match, even though it agrees as far as it goes. The empty
  // prefix in the next line matches any text, while an empty list of prefixes matches none.
  EXPECT_FALSE(hasAnyPrefix("rou", {"route"}));
  EXPECT_TRUE(hasAnyPrefix("x", {""}));
}


// --- loading a connection -------------------------------------------------------------------------

// A control's value as the load and save tables write it: a checkbox "on"/"off", a menu its index,
// a file field its path or "-", a text its text; " d" follows when it is disabled.
std::string value(const platform::View* view) {
  // In contrast to describe(), neither the titles of buttons nor hidden views matter here, which
  // keeps the tables below short and free of localized text.
  if (!view) return "missing";
  std::string v;
  bool enabled = true;
  if (auto* b = dynamic_cast<const Button*>(view)) {
    v = b->state() == ControlState::on ? "on" : "off";
    enabled = b->isEnabled();
  } else if (auto* p = dynamic_cast<const PopUpButton*>(view)) {
    v = std::to_string(p->indexOfSelectedItem());
    enabled = p->isEnabled();
  } else if (auto* f = dynamic_cast<const PathControl*>(view)) {
    v = f->url() ? f->url()->string() : "-";
    enabled = f->isEnabled();
  } else if (auto* t = dynamic_cast<const TextField*>(view)) {
    v = t->stringValue();
    enabled = t->isEnabled();
  } else if (auto* tv = dynamic_cast<const platform::TextView*>(view)) {
    v = tv->string();
  }
  // Enabled is the unmarked case. An empty disabled field reads " d" and an empty enabled one is
  // an empty string.
  return enabled ? v : v + " d";
}

// Adds loading from configuration text, with a folder on disk against which the relative file
// names in that text are resolved.
class EditConnectionTest : public OpenVPNEditorTest {
 protected:
  void SetUp() override {
    OpenVPNEditorTest::SetUp();
    // The process id in the name keeps test programs that run at the same time apart. Whatever an
    // earlier run with the same id left behind is removed before use.
    folder = std::filesystem::temp_directory_path() / ("editor-load-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder / "1");
  }
  void TearDown() override {
    // The editor and its connection go first and the folder after them, so nothing still in use
    // loses its files.
    OpenVPNEditorTest::TearDown();
    std::filesystem::remove_all(folder);
  }
  std::shared_ptr<OpenVPNGUIConnection> load(const std::string& text, const std::string& uid = "1") {
    // The text is parsed from memory and no configuration file is written. The path handed over
    // with it only gives the folder for relative names: "ca ca.crt" loaded with uid 1 shows as
    // that file inside folder/1.
    std::filesystem::create_directories(folder / uid);
    auto configuration = corvantis::OpenVPNConfiguration::fromString(text, folder / uid / "config.conf");
    auto c = OpenVPNGUIConnection::create(uid, configuration, std::weak_ptr<VPNGUIConnectionDelegate>());
    EXPECT_TRUE(c);
    editor->editConnection(c, parent);
    return c;
  }
  // Finds a view by the outlet's name, so that the tables can stay plain strings. The macro turns
  // one identifier into both the key and a function that locks the outlet, and a function runs
  // only for the name asked for. The advanced text is held strongly and needs its own entry.
  const platform::View* control(const std::string& name) {
    auto& e = *editor;
    const std::map<std::string, std::function<const platform::View*()>> outlets = {
#define OUTLET(n) {#n, [&e] { return static_cast<const platform::View*>(e.n.lock().get()); }}
        OUTLET(csNameField), OUTLET(csAddressField), OUTLET(csPortField), OUTLET(csProtocolMenu),
        OUTLET(csDeviceMenu), OUTLET(csDHCPOption), OUTLET(csIPv6Option), OUTLET(csAutoConnectOption),
        OUTLET(csConnectOnOpenOption), OUTLET(csCertTypeMenu), OUTLET(csCAField), OUTLET(csCAField2),
        OUTLET(csCAField3), OUTLET(csCAField4), OUTLET(csCertField), OUTLET(csKeyField), OUTLET(csPcks12Field),
        OUTLET(csSecretField), OUTLET(csSecretDirMenu), OUTLET(csExtraAuthTypeMenu), OUTLET(csTlsDirMenu),
        OUTLET(csExtraAuthKeyField), OUTLET(csSystemIdentityMethodMenu), OUTLET(csSystemIdentityIDField),
        OUTLET(csSystemIdentityTokenCheckbox), OUTLET(csPkcs11ProvidersField), OUTLET(csPkcs11NameField),
        OUTLET(csPkcs11RetrievalMenu), OUTLET(csPingField), OUTLET(csPingRestartField), OUTLET(csCompressionMenu),
        OUTLET(csCompatibilityMenu), OUTLET(csAllTrafficMenu), OUTLET(csDNSModeMenu), OUTLET(csDNSServersField),
        OUTLET(csDNSDomainsField), OUTLET(csIgnoreServerDNSCheckbox), OUTLET(csUseProxyOption),
        OUTLET(csProxyTypeMenu), OUTLET(csProxyAuthMenu), OUTLET(csProxyAddressField), OUTLET(csProxyPortField),
        OUTLET(csObfuscationMenu), OUTLET(csObfuscationKeyField), OUTLET(csBeforeConnectScriptField),
        OUTLET(csNsCertTypeServerOption), OUTLET(csPersistTunOption), OUTLET(csNoBindOption),
#undef OUTLET
        {"csAdvancedCmdsField", [&e] { return static_cast<const platform::View*>(e.csAdvancedCmdsField.get()); }},
    };
    const auto found = outlets.find(name);
    // A misspelt name in a table fails here by name. The null returned after it becomes "missing"
    // in value(), so the test carries on without a crash.
    EXPECT_NE(found, outlets.end()) << name;
    return found == outlets.end() ? nullptr : found->second();
  }
  std::string routes() {
    std::string out;
    // value_or returns a list of its own, which the loop keeps alive. An absent list gives an
    // empty string, just as a list without rows does.
    for (const auto& row : editor->routeList().value_or(RouteList{})) {
      for (const auto& cell : row) out += cell + " ";
      out += "| ";
    }
    return out;
  }

  std::filesystem::path folder;
};

// One configuration and the controls it must lead to. Both the load test and the test that saves
// and reloads go through the same table, so a new entry is covered by both.
struct LoadCase {
  const char* name;
  std::string configuration;
  std::vector<std::pair<std::string, std::string>> controls;  // "@" in a value stands for the folder
};

const std::vector<LoadCase>& loadCases() {
  static const std::vector<LoadCase> cases = {
      {"two remotes", "remote 192.0.2.1 1194 udp\nremote 198.51.100.2 443 tcp\n",
       {{"csAddressField", "192.0.2.1, 198.51.100.2:443:tcp"}, {"csPortField", "1194"}, {"csProtocolMenu", "1"},
        {"csNameField", "Unnamed Connection"}, {"csAdvancedCmdsField", ""}}},
      {"bracketed IPv6 second remote", "#tamberlyn name Office VPN\nremote 192.0.2.1 1194 udp\nremote 2001:db8::1 443 tcp\n",
       {{"csAddressField", "192.0.2.1, [2001:db8::1]:443:tcp"}, {"csNameField", "Office VPN"}}},
      {"no remote", "client\n", {{"csAddressField", ""}, {"csPortField", "1194"}, {"csProtocolMenu", "1"}}},
      {"dev tap0", "dev tap0\n#tamberlyn dhcp false\n",
       {{"csDeviceMenu", "1"}, {"csDHCPOption", "off"}, {"csIPv6Option", "off"}}},
      {"dev tun ignores ipv6 false", "dev tun\n#tamberlyn ipv6 false\n",
       {{"csDeviceMenu", "0"}, {"csDHCPOption", "on d"}, {"csIPv6Option", "on d"}}},
      {"secret beside pkcs12", "secret static.key 1\npkcs12 id.p12\nca ca.crt\n",
       {{"csCertTypeMenu", "4"}, {"csSecretField", "@/static.key"}, {"csSecretDirMenu", "2"},
        {"csPcks12Field", "@/id.p12"}, {"csCAField", "@/ca.crt"}, {"csCAField4", "-"}}},
      {"tls-auth with direction", "tls-auth ta.key 1\n",
       {{"csExtraAuthTypeMenu", "1"}, {"csTlsDirMenu", "2"}, {"csExtraAuthKeyField", "@/ta.key"}}},
      {"key-direction apart", "tls-auth ta.key\nkey-direction 1\n",
       {{"csExtraAuthTypeMenu", "1"}, {"csTlsDirMenu", "0"}, {"csAdvancedCmdsField", "key-direction 1\n"}}},
      {"tls-crypt-v2 wins", "tls-auth ta.key 0\ntls-crypt-v2 v2.key\n",
       {{"csExtraAuthTypeMenu", "3"}, {"csTlsDirMenu", "0 d"}, {"csExtraAuthKeyField", "@/v2.key"}}},
      {"relative ca", "ca ca.crt\ncert sub/me.crt\n", {{"csCAField", "@/ca.crt"}, {"csCertField", "@/sub/me.crt"}}},
      {"absolute ca", "ca /etc/ca.crt\n", {{"csCAField", "/etc/ca.crt"}, {"csKeyField", "-"}}},
      {"ca of a PKCS#11 connection", "ca ca.crt\npkcs11-providers /usr/lib/p11.so \"/opt/my lib.so\"\npkcs11-id-management\n",
       {{"csCertTypeMenu", "2"}, {"csCAField2", "@/ca.crt"}, {"csCAField", "-"},
        {"csPkcs11ProvidersField", "/usr/lib/p11.so \"/opt/my lib.so\""}, {"csPkcs11RetrievalMenu", "1"},
        {"csPkcs11NameField", " d"}}},
      {"issuer identity", "ca ca.crt\n#tamberlyn system-identity issuer:CN=Lab token\n",
       {{"csCertTypeMenu", "1"}, {"csCAField3", "@/ca.crt"}, {"csSystemIdentityMethodMenu", "1"},
        {"csSystemIdentityIDField", "issuer:CN=Lab"}, {"csSystemIdentityTokenCheckbox", "on"}}},
      {"subject identity", "#tamberlyn system-identity subject:CN=Jane\n",
       {{"csSystemIdentityMethodMenu", "1"}, {"csSystemIdentityIDField", "CN=Jane"},
        {"csSystemIdentityTokenCheckbox", "off"}}},
      {"thumbprint identity", "#tamberlyn system-identity thumbprint:0a1b2c token\n",
       {{"csCertTypeMenu", "1"}, {"csSystemIdentityMethodMenu", "0"}, {"csSystemIdentityIDField", ""},
        {"csSystemIdentityTokenCheckbox", "off"}}},
      {"!ipv4 alone", "redirect-gateway !ipv4\n", {{"csAllTrafficMenu", "2"}}},
      {"ipv6 and !ipv4", "redirect-gateway ipv6 !ipv4\n", {{"csAllTrafficMenu", "3"}}},
      {"def1 ipv6", "redirect-gateway def1 ipv6\n", {{"csAllTrafficMenu", "1"}}},
      {"compress bare", "compress\n", {{"csCompressionMenu", "0"}}},
      {"no compression", "client\n", {{"csCompressionMenu", "6"}, {"csAllTrafficMenu", "0"}}},
      {"comp-lzo no", "comp-lzo no\n", {{"csCompressionMenu", "6"}, {"csAdvancedCmdsField", "comp-lzo no\n"}}},
      {"comp-lzo bare", "comp-lzo\n", {{"csCompressionMenu", "3"}, {"csAdvancedCmdsField", "comp-lzo\n"}}},
      {"http-proxy beats obfs4", "http-proxy proxy.test 3128 stdin basic\n#tamberlyn obfuscation obfs4\n",
       {{"csUseProxyOption", "on"}, {"csProxyTypeMenu", "2"}, {"csProxyAddressField", "proxy.test"},
        {"csProxyPortField", "3128"}, {"csProxyAuthMenu", "2"}, {"csObfuscationMenu", "0"},
        {"csObfuscationKeyField", " d"}}},
      {"obfs4 with key", "#tamberlyn obfuscation obfs4\n#tamberlyn obfuscationkey cert=abc iat-mode=0\n",
       {{"csUseProxyOption", "off"}, {"csProxyTypeMenu", "2 d"}, {"csObfuscationMenu", "4"},
        {"csObfuscationKeyField", "cert=abc,iat-mode=0"}}},
      {"systemproxy HTTP", "#tamberlyn systemproxy HTTP\n",
       {{"csUseProxyOption", "on"}, {"csProxyTypeMenu", "0"}, {"csProxyAuthMenu", "0"}, {"csProxyAddressField", " d"}}},
      {"socks-proxy stdin", "socks-proxy socks.test 1080 stdin\n",
       {{"csProxyTypeMenu", "3"}, {"csProxyAuthMenu", "1"}, {"csProxyPortField", "1080"}}},
      {"two ping lines", "ping 10\nping 15\nping-restart 60\n", {{"csPingField", "15"}, {"csPingRestartField", "60"}}},
      {"dhcp-option DNSMODE split", "dhcp-option DNSMODE split\ndhcp-option DNS 10.0.0.1\ndhcp-option DOMAIN lab.test\n",
       {{"csDNSModeMenu", "2"}, {"csDNSServersField", "10.0.0.1"}, {"csDNSDomainsField", "lab.test"},
        {"csAdvancedCmdsField", "dhcp-option DNSMODE split\n"}}},
      {"DNS off", "#tamberlyn dns off\n#tamberlyn usepeerdns false\n",
       {{"csDNSModeMenu", "3"}, {"csIgnoreServerDNSCheckbox", "off d"}, {"csDNSServersField", " d"}}},
      {"toggles and text", "persist-tun\nremote-cert-tls server\ncompat-mode 2.4.0\n#tamberlyn startonopen true\n"
                           "#tamberlyn autoreconnect false\n#tamberlyn preconnectscript /opt/pre.sh\n",
       {{"csPersistTunOption", "on"}, {"csNoBindOption", "off"}, {"csNsCertTypeServerOption", "on"},
        {"csCompatibilityMenu", "2"}, {"csConnectOnOpenOption", "on"}, {"csAutoConnectOption", "off"},
        {"csBeforeConnectScriptField", "/opt/pre.sh"}}},
      {"advanced text order", "verb 3\ncipher AES-256-GCM\n#tamberlyn zeta 1\n#tamberlyn alpha x\nverb 4\nmax-routes 9\n",
       {{"csAdvancedCmdsField", "#tamberlyn alpha x\n#tamberlyn zeta 1\ncipher AES-256-GCM\nverb 3\nverb 4\n"}}},
  };
  return cases;
}

TEST_F(EditConnectionTest, EachConfigurationLoadsIntoItsControls) {
  for (const auto& c : loadCases()) {
    SCOPED_TRACE(c.name);
    auto connection = load(c.configuration);
    for (const auto& [name, expected] : c.controls) {
      std::string want = expected;
      // The table holds the untranslated name. The form shows it localized, so the expectation is
      // translated in the same way.
      if (want == "Unnamed Connection") want = platform::localizedString(want);
      if (want.front() == '@') want = (folder / "1").string() + want.substr(1);
      EXPECT_EQ(value(control(name)), want) << name;
    }
    // The editor keeps the very object it was given and not a copy, which is how a later save can
    // reach the live connection.
    EXPECT_EQ(editor->connection, connection);
    EXPECT_FALSE(editor->newConnectionFlag);
    EXPECT_TRUE(editor->editorWindow->isSheet());
    // Ends the sheet by hand, since nothing was saved or cancelled, so the next configuration
    // starts from a closed editor.
    parent->endSheet(*editor->editorWindow);
  }
}

TEST_F(EditConnectionTest, RoutesListIPv4FirstAndSkipIPv6WithoutAPrefix) {
  // Mixes both versions on purpose. The list shows the IPv4 routes first and then the IPv6 ones,
  // each group in the order of the file. The IPv6 route without a prefix and the one whose address
  // does not parse are left out.
  load("route-ipv6 fd00::/64 fd00::1\nroute 10.0.0.0 255.0.0.0 192.0.2.1 5\nroute-ipv6 2001:db8::\n"
       "route-ipv6 nonsense/12\nroute 172.16.0.0 255.240.0.0\n");
  EXPECT_EQ(routes(), "4 10.0.0.0 255.0.0.0 192.0.2.1 5 | 4 172.16.0.0 255.240.0.0 | 6 fd00:: 64 fd00::1 | ");
  parent->endSheet(*editor->editorWindow);
}

// Filling the form must only read. A load that normalized or removed commands would change the
// connection even when the user cancels.
TEST_F(EditConnectionTest, LoadingChangesNothingInTheConfiguration) {
  const std::string text = "remote 192.0.2.1 1194 udp\ntls-auth ta.key 1\ncomp-lzo\nverb 3\n";
  auto connection = load(text);
  // Compares with a second parse of the same text instead of the text itself, because writing a
  // configuration out may arrange it differently from the input.
  EXPECT_EQ(connection->openVPNConfiguration->generateRawConfigurationData(),
            corvantis::OpenVPNConfiguration::fromString(text, std::nullopt)->generateRawConfigurationData());
  parent->endSheet(*editor->editorWindow);
}


// --- saving -------------------------------------------------------------------------------------

class SaveEditorTest : public EditConnectionTest {
 protected:
  // Points the library at the test's own folder before the manager is made, so that saves go there
  // and not into the user's real library.
  void SetUp() override {
    EditConnectionTest::SetUp();
    // Stays empty when the variable was not set, so that TearDown can tell an unset variable from
    // an empty one and restore exactly what was there.
    if (const char* old = std::getenv("TAMBERLYN_HOME")) oldHome = old;
    ::setenv("TAMBERLYN_HOME", (folder / "home").c_str(), 1);
    std::filesystem::create_directories(library());
    VPNConnectionManager::Makers makers;
    // Gives the manager a way to make connections from configurations it is handed. Here they are
    // all OpenVPN connections, so the maker does not look at the configuration's type.
    makers.connection = [](const std::string& uid, std::shared_ptr<corvantis::VPNConfiguration> configuration,
                           std::weak_ptr<VPNGUIConnectionDelegate> owner) -> std::shared_ptr<VPNGUIConnection> {
      return OpenVPNGUIConnection::create(uid, configuration, owner);
    };
    manager = VPNConnectionManager::create(makers);
    editor->connectionManager = manager;
  }
  // Drops the manager while the variable still names the test's folder, then restores the
  // variable, and leaves the removal of the folder to the base class.
  void TearDown() override {
    manager.reset();
    if (oldHome) ::setenv("TAMBERLYN_HOME", oldHome->c_str(), 1);
    else ::unsetenv("TAMBERLYN_HOME");
    EditConnectionTest::TearDown();
  }
  static std::filesystem::path library() { return VPNConnectionManager::libraryFolder(); }
  // A library connection known to the manager, opened in the editor.
  std::shared_ptr<OpenVPNGUIConnection> open(const std::string& text, const std::string& uid = "1") {
    // In contrast to load(), this writes a real file, reads it back and makes the connection known
    // to the manager. Opening the same uid again overwrites the file, which the tests use to start
    // over from a given text or to reopen what was saved.
    std::filesystem::create_directories(library() / uid);
    std::ofstream(library() / uid / "config.conf", std::ios::binary) << text;
    auto configuration = corvantis::OpenVPNConfiguration::fromReadURL(library() / uid / "config.conf");
    auto c = OpenVPNGUIConnection::create(uid, configuration, std::weak_ptr<VPNGUIConnectionDelegate>());
    // The manager's collection of connections belongs to this queue, so it is changed there. sync
    // waits, so the connection is known before the editor opens it.
    manager->connectionsQueue->sync([&] { manager->insertConnection(c); });
    editor->editConnection(c, parent);
    return c;
  }
  // Reads the bytes unchanged for exact comparison. A file that cannot be opened gives an empty
  // string.
  static std::string read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Parses the file on disk again, so the checks see what was really written and not the live
  // configuration in memory.
  std::shared_ptr<corvantis::OpenVPNConfiguration> saved(const std::string& uid = "1") {
    return corvantis::OpenVPNConfiguration::fromReadURL(library() / uid / "config.conf");
  }
  // The parameters of one command in the saved file, with meta for the "#tamberlyn" kind. A
  // missing command gives the single word "(absent)", which keeps it distinct from a command
  // without parameters.
  std::vector<std::string> command(const std::string& uid, const std::string& name, bool meta = false) {
    auto c = saved(uid);
    auto got = meta ? c->getMetaCommand(name) : c->getCommand(name);
    return got.value_or(std::vector<std::string>{"(absent)"});
  }
  const platform::ModalRequest* lastAlert() {
    // Searches from the newest request backwards and passes over open panels, which the host
    // records in the same list. The pointer leads into that list, so read it before another panel
    // or alert is shown.
    for (auto it = host->modalRequests().rbegin(); it != host->modalRequests().rend(); ++it)
      if (it->kind == platform::ModalRequest::Kind::alert) return &*it;
    return nullptr;
  }
  // The list only grows during a test, so a loop compares the count before and after a save; the
  // mere presence of an alert would say nothing about the current case.
  std::size_t alertCount() {
    std::size_t n = 0;
    for (const auto& r : host->modalRequests()) n += r.kind == platform::ModalRequest::Kind::alert;
    return n;
  }
  static std::filesystem::perms mode(const std::filesystem::path& file) {
    return std::filesystem::status(file).permissions() & std::filesystem::perms::mask;
  }

  std::shared_ptr<VPNConnectionManager> manager;
  std::optional<std::string> oldHome;
};

using Params = std::vector<std::string>;

// Each case opens the same small configuration, edits some controls, saves, and looks at one
// command in the file.
TEST_F(SaveEditorTest, ControlsBecomeTheirCommands) {
  struct Case {
    const char* name;
    // The edits mostly set values without running the controls' actions, so the result shows what
    // the save itself makes of the controls, without help from the dependent rules.
    std::function<void(OpenVPNEditorTest&, OpenVPNEditor&)> edit;
    std::string command;
    bool meta;
    Params expected;
  };
  using T = OpenVPNEditorTest;
  using E = OpenVPNEditor;
  auto setText = [](const std::weak_ptr<TextField>& f, const std::string& t) { f.lock()->setStringValue(t); };
  // A port that is empty or not a number becomes 1194, while "+5" is read as 5. A name of blanks
  // only counts as a name. Matching text without a keyword gets "subject:", while "issuer:" is
  // left as it is. An HTTP proxy always states its authentication, so item 0 becomes "stdin none".
  // A key is split at commas and keeps the blank that follows one.
  const std::vector<Case> cases = {
      {"empty port", [&](T&, E& e) { setText(e.csPortField, ""); }, "remote", false, {"vpn.test", "1194", "udp"}},
      {"letters in the port", [&](T&, E& e) { setText(e.csPortField, "abc"); }, "remote", false, {"vpn.test", "1194", "udp"}},
      {"plus sign", [&](T&, E& e) { setText(e.csPortField, "+5"); }, "remote", false, {"vpn.test", "5", "udp"}},
      {"blank-only name", [&](T&, E& e) { setText(e.csNameField, "   "); }, "name", true, {"   "}},
      {"matching text gets subject:",
       [&](T&, E& e) {
         (*e.csCertTypeMenu.lock()).selectItemAtIndex(1);
         (*e.csSystemIdentityMethodMenu.lock()).selectItemAtIndex(1);
         setText(e.csSystemIdentityIDField, "CN=Jane");
       },
       "system-identity", true, {"subject:CN=Jane"}},
      {"issuer: unchanged, token second",
       [&](T&, E& e) {
         (*e.csCertTypeMenu.lock()).selectItemAtIndex(1);
         (*e.csSystemIdentityMethodMenu.lock()).selectItemAtIndex(1);
         setText(e.csSystemIdentityIDField, "issuer:CN=Lab CA");
         (*e.csSystemIdentityTokenCheckbox.lock()).setState(ControlState::on);
       },
       "system-identity", true, {"issuer:CN=Lab CA", "token"}},
      {"DNS text", [&](T&, E& e) { setText(e.csDNSServersField, "10.0.0.1,10.0.0.2;word"); }, "dhcp-option", false,
       {"DNS", "10.0.0.2"}},
      {"HTTP proxy without authentication",
       [&](T&, E& e) {
         (*e.csUseProxyOption.lock()).setState(ControlState::on);
         (*e.csProxyTypeMenu.lock()).selectItemAtIndex(2);
         (*e.csProxyAuthMenu.lock()).selectItemAtIndex(0);
         setText(e.csProxyAddressField, "proxy.test");
         setText(e.csProxyPortField, "3128");
       },
       "http-proxy", false, {"proxy.test", "3128", "stdin", "none"}},
      {"HTTP proxy automatic",
       [&](T&, E& e) {
         (*e.csUseProxyOption.lock()).setState(ControlState::on);
         (*e.csProxyTypeMenu.lock()).selectItemAtIndex(2);
         (*e.csProxyAuthMenu.lock()).selectItemAtIndex(1);
         setText(e.csProxyAddressField, "proxy.test");
         setText(e.csProxyPortField, "3128");
       },
       "http-proxy", false, {"proxy.test", "3128", "auto"}},
      {"SOCKS proxy automatic",
       [&](T&, E& e) {
         (*e.csUseProxyOption.lock()).setState(ControlState::on);
         (*e.csProxyTypeMenu.lock()).selectItemAtIndex(3);
         (*e.csProxyAuthMenu.lock()).selectItemAtIndex(1);
         setText(e.csProxyAddressField, "socks.test");
         setText(e.csProxyPortField, "1080");
       },
       "socks-proxy", false, {"socks.test", "1080", "stdin"}},
      {"SOCKS proxy none",
       [&](T&, E& e) {
         (*e.csUseProxyOption.lock()).setState(ControlState::on);
         (*e.csProxyTypeMenu.lock()).selectItemAtIndex(3);
         setText(e.csProxyAddressField, "socks.test");
         setText(e.csProxyPortField, "1080");
       },
       "socks-proxy", false, {"socks.test", "1080"}},
      {"system proxy",
       [&](T&, E& e) {
         (*e.csUseProxyOption.lock()).setState(ControlState::on);
         (*e.csProxyTypeMenu.lock()).selectItemAtIndex(0);
         (*e.csProxyAuthMenu.lock()).selectItemAtIndex(3);
       },
       "systemproxy", true, {"HTTP", "ntlm"}},
      {"obfuscation dropped with a proxy",
       [&](T&, E& e) {
         (*e.csObfuscationMenu.lock()).selectItemAtIndex(4);
         (*e.csUseProxyOption.lock()).setState(ControlState::on);
         (*e.csProxyTypeMenu.lock()).selectItemAtIndex(0);
       },
       "obfuscation", true, {"(absent)"}},
      {"obfuscation key split at commas",
       [&](T&, E& e) {
         (*e.csObfuscationMenu.lock()).selectItemAtIndex(4);
         setText(e.csObfuscationKeyField, "cert=a, iat-mode=0");
       },
       "obfuscationkey", true, {"cert=a", " iat-mode=0"}},
      {"comp-lzo goes beside a compress", [&](T&, E& e) { (*e.csCompressionMenu.lock()).selectItemAtIndex(1); },
       "comp-lzo", false, {"(absent)"}},
      {"tun-ipv6 typed again goes", [&](T&, E& e) { e.csAdvancedCmdsField->setString("tun-ipv6\nverb 3\n"); },
       "tun-ipv6", false, {"(absent)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes the configuration anew for each case, so what an earlier case saved has no influence.
    open("#tamberlyn name Lab\nremote vpn.test 1194 udp\ncomp-lzo\nverb 3\n");
    c.edit(*this, *editor);
    // Alerts pile up in the host's list, so a silent save is recognised by an unchanged count.
    const auto before = alertCount();
    editor->saveEditor();
    EXPECT_EQ(alertCount(), before);
    EXPECT_FALSE(editor->editorWindow->isSheet());
    auto got = command("1", c.command, c.meta);
    // dhcp-option is a command that repeats, and command() returns only one set of parameters.
    // This case therefore checks the complete list of DNS servers instead.
    if (c.command == "dhcp-option") {
      // Two addresses kept, the word dropped.
      const auto all = saved()->dnsServers();
      EXPECT_EQ(ipAddressStrings(all), (Params{"10.0.0.1", "10.0.0.2"}));
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

TEST_F(SaveEditorTest, RouteEntriesBecomeRouteCommands) {
  open("remote vpn.test 1194 udp\n");
  // Rows of uneven length, as they can come from an unfinished entry. Missing cells, an empty
  // prefix, an unknown version and a row without any cells must all get through the save.
  editor->setRouteList(RouteList{{"6", "fd00::", ""},
                                 {"6", "fd00::", "default"},
                                 {"6", "fd00::", "64", "fd00::1"},
                                 {"6", "fd01::"},
                                 {"5", "10.0.0.0", "255.0.0.0"},
                                 {},
                                 {"4", "10.0.0.0", "255.0.0.0", "default"}});
  editor->saveEditor();
  // An empty or "default" prefix becomes /128, a single host, but a row that ends before the
  // prefix is written without one. The row with version 5 and the empty row disappear.
  EXPECT_EQ(saved()->getCommands("route-ipv6"),
            (std::vector<Params>{{"fd00::/128"}, {"fd00::/128"}, {"fd00::/64", "fd00::1"}, {"fd01::"}}));
  // For IPv4 the word "default" is written out as the gateway, since the route command accepts it
  // in that place.
  EXPECT_EQ(saved()->getCommands("route"), (std::vector<Params>{{"10.0.0.0", "255.0.0.0", "default"}}));
}

TEST_F(SaveEditorTest, FailedChecksAlertInOrderAndChangeNothing) {
  // asNew switches the form to a new connection before the edit, because the check for a name
  // already in use applies only then.
  struct Case {
    const char* name;
    std::function<void(OpenVPNEditor&)> edit;
    bool asNew;
    std::string message;
  };
  auto setText = [](const std::weak_ptr<TextField>& f, const std::string& t) { f.lock()->setStringValue(t); };
  // Sets up a hand-typed HTTP proxy. Empty arguments leave out the address or the port that the
  // save insists on.
  auto proxy = [&](OpenVPNEditor& e, const std::string& address, const std::string& port) {
    e.csUseProxyOption.lock()->setState(ControlState::on);
    e.csProxyTypeMenu.lock()->selectItemAtIndex(2);
    setText(e.csProxyAddressField, address);
    setText(e.csProxyPortField, port);
  };
  // Most cases have more than one fault, and the message shows which check comes first: the name,
  // then the server address, then the proxy's address, then its port. The case without a name also
  // has no address, yet only the name is reported. A lone comma counts as text but yields no
  // server.
  const std::vector<Case> cases = {
      {"no name", [&](OpenVPNEditor& e) { setText(e.csNameField, ""), setText(e.csAddressField, ""); }, false,
       "You must enter a Name for the connection."},
      {"new name in use", [&](OpenVPNEditor& e) { setText(e.csNameField, "Other"), setText(e.csAddressField, ""); },
       true, "The name 'Other' is already in use. Please enter a new name."},
      {"no address", [&](OpenVPNEditor& e) { setText(e.csAddressField, ""), proxy(e, "", ""); }, false,
       "You must enter an address for the remote server."},
      {"address yields no server", [&](OpenVPNEditor& e) { setText(e.csAddressField, ","), proxy(e, "", ""); }, false,
       "You must enter an address for the remote server."},
      {"proxy without address", [&](OpenVPNEditor& e) { setText(e.csNameField, "Renamed"), proxy(e, "", ""); }, false,
       "You must enter an address for the proxy server."},
      {"proxy without port", [&](OpenVPNEditor& e) { setText(e.csNameField, "Renamed"), proxy(e, "p.test", ""); },
       false, "You must enter a port for the proxy server."},
  };
  const std::string text = "#tamberlyn name Lab\nremote vpn.test 1194 udp\nverb 3\n";
  // Takes the name "Other", on which the new connection is meant to collide, and occupies uid 2.
  open("#tamberlyn name Other\nremote other.test\n", "2");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = open(text);
    // Records the configuration in memory before the edit. A refused save must leave it alone as
    // well as the file, or a later save could write half of the change.
    const std::string live = connection->openVPNConfiguration->generateRawConfigurationData();
    if (c.asNew) editor->editNewConnection(parent);
    c.edit(*editor);
    editor->saveEditor();
    ASSERT_TRUE(lastAlert());
    EXPECT_EQ(lastAlert()->title, platform::localizedString("The Connection Could Not Be Saved"));
    EXPECT_EQ(lastAlert()->message, c.message);
    // The sheet stays open, so the user can correct the entry without typing the rest again.
    EXPECT_TRUE(editor->editorWindow->isSheet());
    EXPECT_EQ(read(library() / "1" / "config.conf"), text);
    EXPECT_EQ(connection->openVPNConfiguration->generateRawConfigurationData(), live);
    // With 1 and 2 taken, 3 is the number a new connection would get, so no folder may appear
    // there after a refused save.
    EXPECT_FALSE(std::filesystem::exists(library() / "3"));
    parent->endSheet(*editor->editorWindow);
  }
}

// The counterpart of the case of a new name in use: an existing connection may take a name that
// another one already has, because that check runs only for new connections.
TEST_F(SaveEditorTest, RenameOntoAnotherNameIsAcceptedForAnExistingConnection) {
  open("#tamberlyn name Other\nremote other.test\n", "2");
  // Opened second, so this connection, and not the other, is the one in the editor when the name
  // changes.
  open("#tamberlyn name Lab\nremote vpn.test\n");
  editor->csNameField.lock()->setStringValue("Other");
  editor->saveEditor();
  EXPECT_EQ(alertCount(), 0u);
  EXPECT_EQ(command("1", "name", true), Params{"Other"});
}

TEST_F(SaveEditorTest, NewConnectionTakesTheFirstFreeIdentifier) {
  // Leaves a gap at 3. Taking the highest number plus one would give 5, so the result shows that
  // the first free number is used.
  for (const char* uid : {"1", "2", "4"}) open(std::string("#tamberlyn name C") + uid + "\nremote a.test\n", uid);
  parent->endSheet(*editor->editorWindow);
  editor->editNewConnection(parent);
  editor->csAddressField.lock()->setStringValue("vpn.test");
  editor->saveEditor();
  EXPECT_EQ(alertCount(), 0u);
  // Only the address was typed; port and protocol come from the defaults of the new form.
  EXPECT_EQ(command("3", "remote"), (Params{"vpn.test", "1194", "udp"}));
  EXPECT_EQ(command("3", "name", true), Params{platform::localizedString("My Connection")});
  // Writing the file is not enough. The manager must know the connection as well, and its map is
  // read on the queue that owns it.
  manager->connectionsQueue->sync([&] { EXPECT_TRUE(manager->idToConnection.count("3")); });

  // A stray folder of a free number is not reused.
  std::filesystem::create_directories(library() / "5");
  // No connection uses 5, but its folder holds an old key. A new connection put there would find
  // that file among its own, so the number is skipped and 6 is used.
  std::ofstream(library() / "5" / "key.key") << "stale";
  editor->editNewConnection(parent);
  editor->csNameField.lock()->setStringValue("Fresh");
  editor->csAddressField.lock()->setStringValue("vpn.test");
  editor->saveEditor();
  EXPECT_FALSE(std::filesystem::exists(library() / "5" / "config.conf"));
  EXPECT_EQ(command("6", "name", true), Params{"Fresh"});
}

TEST_F(SaveEditorTest, FilesAreCopiedUnderTheirNamesAndClearedFromTheFolder) {
  const auto outside = folder / "picked";
  std::filesystem::create_directories(outside);
  // Each file contains its own name, so a copy reveals its source: ca.crt must read "my-ca.pem".
  for (const char* name : {"my-ca.pem", "client.pem", "client.key", "tls.key", "up.sh"})
    std::ofstream(outside / name) << name;
  open("remote vpn.test\n");
  auto& e = *editor;
  e.csCAField.lock()->setURL(outside / "my-ca.pem");
  e.csCertField.lock()->setURL(outside / "client.pem");
  e.csKeyField.lock()->setURL(outside / "client.key");
  e.csExtraAuthTypeMenu.lock()->selectItemAtIndex(1);
  // Index 0 of this menu means no direction, so index 2 stands for direction 1, which appears as
  // the second parameter of tls-auth below.
  e.csTlsDirMenu.lock()->selectItemAtIndex(2);
  e.csExtraAuthKeyField.lock()->setURL(outside / "tls.key");
  e.csBeforeConnectScriptField.lock()->setURL(outside / "up.sh");
  e.saveEditor();
  const auto f = library() / "1";
  // Certificates and keys are stored under a fixed name for their role, whatever the chosen file
  // was called, while a script keeps its own name. The commands refer to the copies by name only,
  // so they still work if the folder is moved.
  EXPECT_EQ(command("1", "ca"), Params{"ca.crt"});
  EXPECT_EQ(command("1", "cert"), Params{"cert.crt"});
  EXPECT_EQ(command("1", "key"), Params{"key.key"});
  EXPECT_EQ(command("1", "tls-auth"), (Params{"ta.key", "1"}));
  EXPECT_EQ(command("1", "preconnectscript", true), Params{"up.sh"});
  for (const char* name : {"ca.crt", "cert.crt", "key.key", "ta.key", "up.sh"}) {
    // The copies may be read, written and run by the owner alone. Keys must stay private, and a
    // script needs the right to run.
    EXPECT_EQ(mode(f / name), std::filesystem::perms::owner_all) << name;
  }
  EXPECT_EQ(read(f / "ca.crt"), "my-ca.pem");

  // Reopened: the folder's copies are not copied again, their commands are written again.
  auto connection = open(read(f / "config.conf"));
  // Holds the time of the last write, whatever the variable's name suggests. If it is the same
  // after the second save, the copy was not written again.
  const auto inode = std::filesystem::last_write_time(f / "ca.crt");
  // The original goes before the save, so a save that went back to it instead of using the
  // folder's copy would fail or drop the command.
  std::filesystem::remove(outside / "my-ca.pem");
  e.saveEditor();
  EXPECT_EQ(std::filesystem::last_write_time(f / "ca.crt"), inode);
  EXPECT_EQ(command("1", "ca"), Params{"ca.crt"});
  EXPECT_EQ(command("1", "preconnectscript", true), Params{"up.sh"});

  // Cleared: the command and the folder's copy go.
  open(read(f / "config.conf"));
  e.csCertField.lock()->setURL(std::nullopt);
  // Only the kind is set to none, while the key field still shows its file. That alone must remove
  // both the command and the copy of the key.
  e.csExtraAuthTypeMenu.lock()->selectItemAtIndex(0);
  e.saveEditor();
  EXPECT_EQ(command("1", "cert"), Params{"(absent)"});
  EXPECT_EQ(command("1", "tls-auth"), Params{"(absent)"});
  EXPECT_FALSE(std::filesystem::exists(f / "cert.crt"));
  EXPECT_FALSE(std::filesystem::exists(f / "ta.key"));
  // A file that was not cleared has to survive; the clean-up works field by field and does not
  // empty the folder.
  EXPECT_TRUE(std::filesystem::exists(f / "key.key"));
}

TEST_F(SaveEditorTest, ClearingNeverDeletesOutsideTheFolder) {
  const auto outside = folder / "elsewhere";
  std::filesystem::create_directories(outside);
  for (const char* name : {"abs.crt", "up.crt", "target.crt"}) std::ofstream(outside / name) << name;
  std::filesystem::create_directories(library() / "1");
  // A link inside the connection's folder that points to a file outside it. Removing the link is
  // right, removing its target is not.
  std::filesystem::create_symlink(outside / "target.crt", library() / "1" / "ca.crt");
  std::filesystem::create_directories(library() / "1" / "sub");
  std::filesystem::create_symlink(outside, library() / "1" / "sub" / "link");
  // Four ways for a name to leave the folder: an absolute path, a climb with "..", a link to a
  // file, and a path through a linked folder. Comparing the beginning of the path would miss the
  // last one, since sub/link/target.crt looks as if it were inside.
  open("remote vpn.test\ncert " + (outside / "abs.crt").string() + "\nkey ../../../elsewhere/up.crt\nca ca.crt\n"
       "secret sub/link/target.crt\n");
  auto& e = *editor;
  for (auto* field : {&e.csCertField, &e.csKeyField, &e.csCAField, &e.csSecretField}) field->lock()->setURL(std::nullopt);
  // The secret line makes this a static-key connection. Choosing type 0 means that the secret
  // command has to go as well, along with the cleared fields.
  e.csCertTypeMenu.lock()->selectItemAtIndex(0);
  e.saveEditor();
  EXPECT_EQ(alertCount(), 0u);
  for (const char* name : {"abs.crt", "up.crt", "target.crt"}) EXPECT_TRUE(std::filesystem::exists(outside / name)) << name;
  // The link inside the folder goes as a link.
  EXPECT_FALSE(std::filesystem::is_symlink(std::filesystem::symlink_status(library() / "1" / "ca.crt")));
  // The loop variable hides the helper of the same name, so the helper is called through this.
  for (const char* command : {"cert", "key", "ca", "secret"}) EXPECT_EQ(this->command("1", command), Params{"(absent)"});
}

TEST_F(SaveEditorTest, StaticKeyCommandsGoWithAnotherType) {
  std::ofstream(library() / "1" / "secret.key") << "k";
  open("remote vpn.test\nsecret secret.key 1\n");
  // The connection must be recognised as type 4 from its secret command, or the change to type 0
  // below would be no change at all.
  EXPECT_EQ(value(control("csCertTypeMenu")), "4");
  editor->csCertTypeMenu.lock()->selectItemAtIndex(0);
  editor->saveEditor();
  EXPECT_EQ(command("1", "secret"), Params{"(absent)"});
  EXPECT_FALSE(std::filesystem::exists(library() / "1" / "secret.key"));
  open(read(library() / "1" / "config.conf"));
  // With the secret command gone, nothing points to a static key any more. Had it been left in the
  // file, reopening would have brought type 4 back.
  EXPECT_EQ(value(control("csCertTypeMenu")), "0");
}

TEST_F(SaveEditorTest, AFailedCopyAlertsAndWritesNothing) {
  // A folder in the copy's place cannot be replaced, even by root.
  std::filesystem::create_directories(library() / "1" / "key.key" / "inside");
  const std::string text = "remote vpn.test\nverb 3\n";
  auto connection = open(text);
  const std::string live = connection->openVPNConfiguration->generateRawConfigurationData();
  std::ofstream(folder / "new.key") << "new";
  editor->csKeyField.lock()->setURL(folder / "new.key");
  // A harmless second change. If the failed copy did not stop the whole save, the new name would
  // show up in the file or in the live configuration.
  editor->csNameField.lock()->setStringValue("Renamed");
  editor->saveEditor();
  ASSERT_TRUE(lastAlert());
  EXPECT_EQ(lastAlert()->title, platform::localizedString("The Connection Could Not Be Saved"));
  EXPECT_EQ(lastAlert()->message, "The file 'key.key' could not be written to the connection's folder.");
  EXPECT_TRUE(editor->editorWindow->isSheet());
  EXPECT_EQ(read(library() / "1" / "config.conf"), text);
  EXPECT_EQ(connection->openVPNConfiguration->generateRawConfigurationData(), live);
  parent->endSheet(*editor->editorWindow);

  // A missing file or a folder picked as a file is no file: its command is dropped, no alert.
  std::filesystem::remove_all(library() / "1" / "key.key");
  editor->editNewConnection(parent);
  editor->csAddressField.lock()->setStringValue("vpn.test");
  editor->csKeyField.lock()->setURL(folder / "missing-dir" / "x");
  editor->csCAField.lock()->setURL(folder);
  editor->saveEditor();
  EXPECT_TRUE(std::filesystem::exists(library() / "2" / "config.conf"));
  EXPECT_EQ(command("2", "key"), Params{"(absent)"});
  EXPECT_EQ(command("2", "ca"), Params{"(absent)"});
}

// The save replaces, adds and removes files one after another, so a failure in the middle has to
// undo the steps already taken. The folder, the configuration file and the live configuration must
// all be as they were.
TEST_F(SaveEditorTest, AFailedCopyPutsBackWhatEarlierStepsReplacedRemovedOrMade) {
  const auto f = library() / "1";
  // A folder that is not empty stands where the key's copy should go, so exactly this step fails,
  // after others have succeeded.
  std::filesystem::create_directories(f / "key.key" / "inside");
  std::ofstream(f / "cert.crt") << "old cert";
  std::ofstream(f / "ta.key") << "old ta";
  std::ofstream(f / "notes.txt") << "kept";
  const std::string text = "remote vpn.test\ncert cert.crt\ntls-auth ta.key 1\n";
  auto connection = open(text);
  const std::string live = connection->openVPNConfiguration->generateRawConfigurationData();
  for (const char* name : {"new.crt", "new.key", "up.sh"}) std::ofstream(folder / name) << name;
  auto& e = *editor;
  // The script and the certificate are stored before the key fails; the tls-auth key is
  // cleared after it.
  e.csBeforeConnectScriptField.lock()->setURL(folder / "up.sh");
  e.csCertField.lock()->setURL(folder / "new.crt");
  e.csKeyField.lock()->setURL(folder / "new.key");
  e.csExtraAuthTypeMenu.lock()->selectItemAtIndex(0);
  e.saveEditor();
  ASSERT_TRUE(lastAlert());
  EXPECT_EQ(lastAlert()->message, "The file 'key.key' could not be written to the connection's folder.");
  EXPECT_EQ(read(f / "config.conf"), text);
  EXPECT_EQ(read(f / "cert.crt"), "old cert");
  EXPECT_EQ(read(f / "ta.key"), "old ta");
  EXPECT_EQ(read(f / "notes.txt"), "kept");
  std::set<std::string> names;
  // Lists the folder by name and not only the known files, so a forgotten up.sh or a backup copy
  // left by the undoing would be noticed.
  for (const auto& entry : std::filesystem::directory_iterator(f)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"cert.crt", "config.conf", "key.key", "notes.txt", "ta.key"}));
  EXPECT_EQ(connection->openVPNConfiguration->generateRawConfigurationData(), live);
  parent->endSheet(*e.editorWindow);

  // Once the key can be written the same edit goes through, and nothing is left beside it.
  std::filesystem::remove_all(f / "key.key");
  // Opens the connection again from the old text, so the second attempt has the same starting
  // point as the first.
  open(text);
  e.csBeforeConnectScriptField.lock()->setURL(folder / "up.sh");
  e.csCertField.lock()->setURL(folder / "new.crt");
  e.csKeyField.lock()->setURL(folder / "new.key");
  e.csExtraAuthTypeMenu.lock()->selectItemAtIndex(0);
  e.saveEditor();
  EXPECT_EQ(read(f / "cert.crt"), "new.crt");
  EXPECT_EQ(read(f / "key.key"), "new.key");
  EXPECT_FALSE(std::filesystem::exists(f / "ta.key"));
  names.clear();
  for (const auto& entry : std::filesystem::directory_iterator(f)) names.insert(entry.path().filename().string());
  // Now up.sh is there and ta.key is gone, and the list shows no temporary or backup file. The
  // unrelated notes.txt is still in place.
  EXPECT_EQ(names, (std::set<std::string>{"cert.crt", "config.conf", "key.key", "notes.txt", "up.sh"}));
}

// A round trip over the same table as the load test: what a control shows after loading must be
// what it shows after saving and loading once more.
TEST_F(SaveEditorTest, EachLoadedConfigurationSavesAndReloadsToTheSameControls) {
  std::filesystem::create_directories(library() / "1");
  // A file that does not exist is dropped on saving together with its command, which would change
  // the type or the extra authentication after reloading. The relative files that decide such a
  // control are therefore created first.
  for (const char* name : {"ca.crt", "ta.key", "static.key", "id.p12", "v2.key"})
    std::ofstream(library() / "1" / name) << name;
  for (const auto& c : loadCases()) {
    SCOPED_TRACE(c.name);
    open(c.configuration);
    // A connection without an address cannot be saved, so the cases that have no remote get one.
    // This happens before the values are recorded, so the address is part of the comparison where
    // a case lists it.
    if (value(control("csAddressField")).empty()) editor->csAddressField.lock()->setStringValue("vpn.example.test");
    std::map<std::string, std::string> before;
    // Records what the form shows now rather than the table's expected text, which is written for
    // a different folder and for cases without an address.
    for (const auto& [name, expected] : c.controls) before[name] = value(control(name));
    editor->saveEditor();
    ASSERT_FALSE(editor->editorWindow->isSheet());
    // Goes through the file once more, so the second set of values comes only from what was saved
    // and not from state left in the editor.
    open(read(library() / "1" / "config.conf"));
    for (const auto& [name, was] : before) {
      // File fields name the folder's fixed copies after a save.
      if (dynamic_cast<const PathControl*>(control(name))) continue;
      if (std::string(c.name) == "comp-lzo bare" && name == "csAdvancedCmdsField") {
        EXPECT_EQ(value(control(name)), "");  // the menu's "compress lzo" replaces it
        continue;
      }
      EXPECT_EQ(value(control(name)), was) << name;
    }
    parent->endSheet(*editor->editorWindow);
  }
}


// The system identity against a real keychain: identities made by openssl, imported into a
// gnome-keyring on a private bus.
class SaveEditorKeychainTest : public SaveEditorTest {
 protected:
  // Skips when a needed program is not installed, since that says nothing about the editor. A
  // keyring that is installed but does not start is a failure, and its log is shown.
  void SetUp() override {
    SaveEditorTest::SetUp();
    if (auto missing = platform::test::SecretServiceSession::missingProgram(true)) GTEST_SKIP() << *missing;
    if (!platform::test::findProgram("openssl")) GTEST_SKIP() << "openssl is not installed";
    session = std::make_unique<platform::test::SecretServiceSession>(true);
    ASSERT_TRUE(session->ready()) << session->daemonLog();
  }
  void TearDown() override {
    // The editor and the manager go before the keyring session that they may still be using. After
    // a skip the session is null, and resetting it does nothing.
    SaveEditorTest::TearDown();
    session.reset();
  }
  platform::test::IdentityFiles::Made imported(const std::string& name) {
    // P-256: an RSA-2048 certificate's cache line is longer than a configuration line may be.
    auto made = files.make(name, "ec", password);
    EXPECT_EQ(platform::test::IdentityFiles::import(made, password), 0);
    return made;
  }
  KeychainCertificateView& picker() { return *editor->csSystemIdentitySelectedView.lock(); }
  // The identity the picker shows, by its SHA-256 among `made`, "none" or "other".
  std::string shown(const std::vector<platform::test::IdentityFiles::Made>& made) {
    // Without an identity there can still be a certificate on display, which then came from the
    // copy stored in the configuration. "cached" keeps that case apart from an empty picker.
    if (!picker().identity) return picker().shownCertificate() ? "cached" : "none";
    for (const auto& m : made)
      if (picker().identity->matchesFingerprint(m.sha256)) return m.sha256;
    return "other";
  }
  // Chooses the keychain's identity at `index` in the picker, as a click on its button does.
  void choose(int index) {
    // Same pattern as for the add-route window: the chooser is modal, so the block that picks an
    // item and confirms it must be queued before the button opens it.
    platform::DispatchQueue::main()->async([&] {
      EXPECT_EQ(platform::Application::shared().modalWindow(), picker().selectIdentityWindow.get());
      picker().selectIdentityWindowMenu.lock()->chooseItem(index);
      picker().selectIdentityAction();
    });
    // The one button has two roles. With an empty picker it opens the chooser, and with an
    // identity shown it clears it, so choose() expects an empty picker.
    picker().clearButtonPressed();
  }

  // Used both to make the identity files and to import them, so the two calls have to agree on it.
  const std::string password = "p12-Password-5e07";
  platform::test::IdentityFiles files;
  std::unique_ptr<platform::test::SecretServiceSession> session;
};

TEST_F(SaveEditorKeychainTest, AThumbprintIdentityLoadsSavesAndReloadsToTheSameControls) {
  auto alice = imported("alice");
  // The form in which the save stores the certificate beside the thumbprint: its DER bytes as
  // base64.
  const std::string cache = corvantis::crypto::Certificate::fromDerData(alice.certificateDer)->base64DER();
  // An identity given by thumbprint belongs to method 0, whose text field stays empty, and the
  // token box stays clear even if the line says "token".
  const std::vector<std::pair<std::string, std::string>> controls = {
      {"csCertTypeMenu", "1"}, {"csSystemIdentityMethodMenu", "0"}, {"csSystemIdentityIDField", ""},
      {"csSystemIdentityTokenCheckbox", "off"}};
  // A keychain identity is not on a token, so a stored "token" is not written back.
  for (const std::string& token : {std::string(" token"), std::string()}) {
    SCOPED_TRACE(token);
    open("remote vpn.example.test\n#tamberlyn system-identity thumbprint:" + alice.sha256 + token + "\n");
    for (const auto& [name, expected] : controls) EXPECT_EQ(value(control(name)), expected) << name;
    EXPECT_EQ(shown({alice}), alice.sha256);
    EXPECT_EQ(picker().certificateNameField->stringValue(), "alice");
    EXPECT_TRUE(picker().instructionField->isHidden());
    // Nothing was edited. Even so, the line is written from the identity that was found, which
    // removes a stored "token" and adds the cached certificate.
    editor->saveEditor();
    ASSERT_FALSE(editor->editorWindow->isSheet());
    EXPECT_EQ(command("1", "system-identity", true), (std::vector<std::string>{"thumbprint:" + alice.sha256}));
    EXPECT_EQ(command("1", "system-identity-cached", true), std::vector<std::string>{cache});

    open(read(library() / "1" / "config.conf"));
    for (const auto& [name, expected] : controls) EXPECT_EQ(value(control(name)), expected) << name;
    EXPECT_EQ(shown({alice}), alice.sha256);
    // A second save after reloading must give the same line again, so the cached certificate
    // written by the first one does not disturb it.
    editor->saveEditor();
    EXPECT_EQ(command("1", "system-identity", true), (std::vector<std::string>{"thumbprint:" + alice.sha256}));
  }
}

TEST_F(SaveEditorKeychainTest, AnIdentityTheHostCannotFindIsKeptUntilTheUserChoosesAnother) {
  auto alice = imported("alice");
  // Has the 64 hex digits of a SHA-256 thumbprint but belongs to no imported identity. Such a line
  // can come from another machine, so opening it here must not destroy it.
  const std::string unknown = "thumbprint:" + std::string(64, 'C');
  const std::string text = "remote vpn.example.test\n#tamberlyn system-identity " + unknown + " token\n";

  // Opened and saved untouched: the line stays as it was, token and all.
  open(text);
  EXPECT_EQ(value(control("csSystemIdentityMethodMenu")), "0");
  EXPECT_EQ(shown({alice}), "none");
  EXPECT_FALSE(picker().instructionField->isHidden());
  editor->saveEditor();
  ASSERT_FALSE(editor->editorWindow->isSheet());
  EXPECT_EQ(command("1", "system-identity", true), (std::vector<std::string>{unknown, "token"}));
  // There is no certificate to store for an identity that was not found, so the save must not
  // invent a cached line.
  EXPECT_EQ(command("1", "system-identity-cached", true), std::vector<std::string>{"(absent)"});
  open(read(library() / "1" / "config.conf"));
  EXPECT_EQ(shown({alice}), "none");
  parent->endSheet(*editor->editorWindow);

  // A chosen identity replaces it.
  open(text);
  // The picker is empty because the identity was not found, so the button opens the chooser. Index
  // 0 is the one identity imported.
  choose(0);
  EXPECT_EQ(shown({alice}), alice.sha256);
  editor->saveEditor();
  EXPECT_EQ(command("1", "system-identity", true), (std::vector<std::string>{"thumbprint:" + alice.sha256}));

  // Chosen and cleared again: the user has removed it.
  open(text);
  choose(0);
  // Now the picker shows an identity, so the same button clears it. The end state looks like the
  // untouched one above, but the save must tell them apart: here the old line goes, there it
  // stays.
  picker().clearButtonPressed();
  EXPECT_EQ(shown({alice}), "none");
  editor->saveEditor();
  EXPECT_EQ(command("1", "system-identity", true), std::vector<std::string>{"(absent)"});

  // Matching text left empty, or another kind of credentials: no identity either.
  for (const std::function<void()>& change :
       {std::function<void()>([&] { editor->csSystemIdentityMethodMenu.lock()->selectItemAtIndex(1); }),
        std::function<void()>([&] { editor->csCertTypeMenu.lock()->selectItemAtIndex(0); })}) {
    open(text);
    change();
    editor->saveEditor();
    EXPECT_EQ(command("1", "system-identity", true), std::vector<std::string>{"(absent)"});
  }
}

}  // namespace
}  // namespace tamberlyn
