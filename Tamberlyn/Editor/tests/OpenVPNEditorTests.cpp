// The connection editor's form on the headless host: the new-connection reset compared outlet by
// outlet, the window heights of the certificate types and tabs, the sheet, and the control
// actions with scripted open panels.

#include <gtest/gtest.h>

#include <functional>

#include "CorvantisCore/Core/Platform.hpp"
#include "Tamberlyn/Editor/KeychainCertificateView.hpp"
#include "Tamberlyn/Editor/OpenVPNEditor.hpp"
#include "Tamberlyn/Editor/WarningIconView.hpp"
#include "platform/dispatch/RunLoop.hpp"
#include "platform/foundation/LocalizedString.hpp"
#include "platform/ui/Box.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/PathControl.hpp"
#include "platform/ui/PopUpButton.hpp"
#include "platform/ui/TabView.hpp"
#include "platform/ui/TableView.hpp"
#include "platform/ui/TextField.hpp"
#include "platform/ui/TextView.hpp"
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
  if (!view) return "missing";
  std::string value;
  bool enabled = true;
  if (auto* b = dynamic_cast<const Button*>(view)) {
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
  return value + (enabled ? " e" : " d") + (view->isHidden() ? " h" : "");
}

class OpenVPNEditorTest : public WindowHostTest {
 protected:
  void SetUp() override {
    WindowHostTest::SetUp();
    parent = std::make_shared<platform::Window>(platform::Rect(100, 100, 900, 700), platform::WindowStyleMask::titled);
    parent->orderFront();
    editor = OpenVPNEditor::create();
  }
  void TearDown() override {
    corvantis::Platform::setSystemProxySettingsSource(nullptr);
    if (editor && editor->editorWindow && editor->editorWindow->isSheet()) parent->endSheet(*editor->editorWindow);
    editor.reset();
    parent.reset();
    WindowHostTest::TearDown();
  }

  // Lets animated frame changes reach their end.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      advance(1);
      platform::RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(20));
    }
  }
  double height() {
    settle();
    return editor->editorWindow->frame().height();
  }
  double top() { return editor->editorWindow->frame().maxY(); }

  template <typename T>
  T& at(const std::weak_ptr<T>& outlet) {
    auto p = outlet.lock();
    EXPECT_TRUE(p);
    return *p;
  }
  void choose(const std::weak_ptr<PopUpButton>& menu, int index) { EXPECT_TRUE(at(menu).chooseItem(index)); }
  void click(const std::weak_ptr<Button>& button) { at(button).performClick(); }

  std::shared_ptr<platform::Window> parent;
  std::shared_ptr<OpenVPNEditor> editor;
};

TEST_F(OpenVPNEditorTest, NewConnectionAfterADirtyEditShowsEveryDefault) {
  using platform::localizedString;
  const std::string select = localizedString("Select ...");
  auto& e = *editor;
  // A dirty edit: a proxy, a token, routes, files, odd menus and disabled controls.
  at(e.csNameField).setStringValue("Old");
  at(e.csAddressField).setStringValue("vpn.example.test");
  at(e.csPortField).setStringValue("443");
  at(e.csProtocolMenu).selectItemWithTag(4);
  choose(e.csDeviceMenu, 1);
  at(e.csAutoConnectOption).setState(ControlState::off);
  at(e.csConnectOnOpenOption).setState(ControlState::on);
  for (auto* f : {&e.csCAField, &e.csCertField, &e.csKeyField, &e.csCAField2, &e.csCAField3, &e.csCAField4,
                  &e.csPcks12Field, &e.csSecretField, &e.csExtraAuthKeyField, &e.csBeforeConnectScriptField,
                  &e.csConnectedScriptField, &e.csDisonnectedScriptField})
    at(*f).setURL("/tmp/some.file");
  for (auto* b : {&e.csCAButton, &e.csCertButton, &e.csKeyButton, &e.csCAButton2, &e.csCAButton3, &e.csCAButton4,
                  &e.csPcks12Button, &e.csSecretButton, &e.csExtraAuthKeyButton, &e.csBeforeConnectScriptButton,
                  &e.csConnectedScriptButton, &e.csDisonnectedScriptButton})
    at(*b).setTitle(localizedString("Clear"));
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
  for (auto* b : {&e.csPersistTunOption, &e.csPersistKeyOption, &e.csNoBindOption, &e.csPullOption})
    at(*b).setState(ControlState::off);
  for (auto* b : {&e.csPersistLocalIPOption, &e.csPersistRemoteIPOption, &e.csAuthenticationOption,
                  &e.csNsCertTypeServerOption, &e.csIgnoreServerDNSCheckbox})
    at(*b).setState(ControlState::on);
  choose(e.csCompressionMenu, 6);
  choose(e.csCompatibilityMenu, 3);
  choose(e.csAllTrafficMenu, 2);
  e.setRouteList(RouteList{{"4", "10.0.0.0", "255.0.0.0", "default", "default"}});
  for (auto* f : {&e.csDefaultGatewayField, &e.csTunMTUField, &e.csFragmentationField, &e.csShaperField,
                  &e.csInactiveField, &e.csDNSServersField, &e.csDNSDomainsField})
    at(*f).setStringValue("1");
  choose(e.csDNSModeMenu, 3);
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
  for (const auto& [view, want] : expected) {
    ASSERT_TRUE(view);
    EXPECT_EQ(describe(view), want) << view->identifier();
  }
  EXPECT_EQ(at(e.csProtocolMenu).selectedItem()->tag, 1);
  for (int i : {2, 3}) EXPECT_FALSE(at(e.csProxyAuthMenu).itemAtIndex(i)->hidden) << i;
  EXPECT_TRUE(at(e.csCompatibilityWarningIcon).isHidden());
  EXPECT_EQ(at(e.csCertViewArea).contentView(), e.csSSLTLSView);
  EXPECT_EQ(at(e.csTlsAuthViewArea1).contentView(), e.csTlsAuthView);
  EXPECT_EQ(at(e.csSystemIdentityEmptyView).contentView(), e.csSystemIdentityIDView);
  EXPECT_FALSE(at(e.csSystemIdentitySelectedView).shownCertificate());
  EXPECT_EQ(e.routeList(), RouteList{});
  EXPECT_EQ(at(e.csRouteTable).numberOfRows(), 0);
  EXPECT_FALSE(e.csAdvancedCmdsField->isAutomaticQuoteSubstitutionEnabled());
  EXPECT_FALSE(e.csAdvancedCmdsField->isAutomaticDashSubstitutionEnabled());
  EXPECT_TRUE(e.newConnectionFlag);
  EXPECT_FALSE(e.connection);
  EXPECT_EQ(e.parentWindow.lock(), parent);
  EXPECT_TRUE(e.editorWindow->isSheet());
  EXPECT_EQ(at(e.csTabControl).indexOfSelectedTabViewItem(), 0);
}

TEST_F(OpenVPNEditorTest, HeightsKeepTheTopEdge) {
  auto& e = *editor;
  e.editNewConnection(parent);
  EXPECT_EQ(height(), 382);
  auto tabs = e.csTabControl.lock();
  const double topEdge = top();

  // Certificate types, on the authentication tab.
  tabs->selectTabViewItemAtIndex(1);
  struct Case {
    int index;
    double height;
    std::shared_ptr<platform::View> view;
    std::weak_ptr<platform::Box> tlsBox;
  };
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
    if (auto box = c.tlsBox.lock()) EXPECT_EQ(box->contentView(), e.csTlsAuthView) << c.index;
  }
  // Out of range: the static key view. The last shared view stays alive out of its box.
  at(e.csCertTypeMenu).selectItemAtIndex(0);
  at(e.csCertTypeMenu).addItemWithTitle("Extra");
  at(e.csCertTypeMenu).addItemWithTitle("Extra 2");
  at(e.csCertTypeMenu).addItemWithTitle("Extra 3");
  choose(e.csCertTypeMenu, 7);
  EXPECT_EQ(height(), 270);
  EXPECT_EQ(at(e.csCertViewArea).contentView(), e.csStaticView);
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
    e.editNewConnection(nullptr);
  }
  EXPECT_FALSE(e.editorWindow->isSheet());
  EXPECT_FALSE(e.editorWindow->isVisible());
  EXPECT_EQ(e.editorWindow->frame().height(), 382);
  e.cancelEditor();  // nothing to end
  EXPECT_FALSE(e.editorWindow->isVisible());

  e.editNewConnection(parent);
  ASSERT_TRUE(e.editorWindow->isSheet());
  click(e.csCancelButton);
  EXPECT_FALSE(e.editorWindow->isSheet());
  EXPECT_FALSE(e.editorWindow->isVisible());
}

TEST_F(OpenVPNEditorTest, DNSCheckboxMovesOnlyPastTheRightEdge) {
  auto& e = *editor;
  auto checkbox = e.csIgnoreServerDNSCheckbox.lock();
  const double menuX = at(e.csAllTrafficMenu).frame().x();
  const double startX = checkbox->frame().x();
  const double y = checkbox->frame().y();
  e.editNewConnection(nullptr);
  EXPECT_EQ(checkbox->frame().x(), startX);  // the short title fits
  EXPECT_LE(checkbox->frame().maxX(), e.editorWindow->frame().width());

  checkbox->setTitle("Ignore every DNS setting that the server pushes, whatever kind of setting it happens to be");
  e.editNewConnection(nullptr);
  EXPECT_EQ(checkbox->frame().x(), menuX);
  EXPECT_EQ(checkbox->frame().y(), y);
}

// --- control actions ----------------------------------------------------------------------------

TEST_F(OpenVPNEditorTest, FileButtonsChooseAndClear) {
  using platform::localizedString;
  auto& e = *editor;
  e.editNewConnection(parent);
  host->scriptOpenPanel("", {platform::ModalResponse::ok, {"/etc/hosts"}});
  click(e.csCAButton);
  EXPECT_EQ(at(e.csCAField).url(), std::filesystem::path("/etc/hosts"));
  EXPECT_EQ(at(e.csCAButton).title(), localizedString("Clear"));
  ASSERT_FALSE(host->modalRequests().empty());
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
  host->scriptOpenPanel("", {platform::ModalResponse::ok, {"/tmp/x.sh"}});
  const std::vector<std::pair<std::weak_ptr<Button>*, std::weak_ptr<PathControl>*>> pairs = {
      {&e.csCAButton2, &e.csCAField2}, {&e.csCAButton3, &e.csCAField3}, {&e.csCAButton4, &e.csCAField4},
      {&e.csCertButton, &e.csCertField}, {&e.csKeyButton, &e.csKeyField}, {&e.csExtraAuthKeyButton, &e.csExtraAuthKeyField},
      {&e.csSecretButton, &e.csSecretField}, {&e.csPcks12Button, &e.csPcks12Field},
      {&e.csBeforeConnectScriptButton, &e.csBeforeConnectScriptField},
      {&e.csConnectedScriptButton, &e.csConnectedScriptField},
      {&e.csDisonnectedScriptButton, &e.csDisonnectedScriptField}};
  for (auto [button, field] : pairs) {
    at(*button).setEnabled(true);
    click(*button);
    EXPECT_EQ(at(*field).url(), std::filesystem::path("/tmp/x.sh")) << at(*field).identifier();
  }
  EXPECT_FALSE(at(e.csCAField).url());
}

TEST_F(OpenVPNEditorTest, ProvidersAreAddedInQuotes) {
  auto& e = *editor;
  e.editNewConnection(parent);
  host->scriptOpenPanel("", {platform::ModalResponse::ok, {"/usr/lib/a"}});
  e.addPkcs11Provider();
  const auto& request = host->modalRequests().back();
  EXPECT_TRUE(request.canChooseFiles);
  EXPECT_TRUE(request.canChooseDirectories);
  EXPECT_EQ(request.directory, std::filesystem::path("/usr/lib"));
  host->scriptOpenPanel("", {platform::ModalResponse::ok, {"/usr/lib/b"}});
  e.addPkcs11Provider();
  EXPECT_EQ(at(e.csPkcs11ProvidersField).stringValue(), "\"/usr/lib/a\" \"/usr/lib/b\"");
  host->scriptOpenPanel("", {platform::ModalResponse::cancel, {}});
  e.addPkcs11Provider();
  EXPECT_EQ(at(e.csPkcs11ProvidersField).stringValue(), "\"/usr/lib/a\" \"/usr/lib/b\"");
}

TEST_F(OpenVPNEditorTest, DependentControls) {
  auto& e = *editor;
  e.editNewConnection(parent);

  // tun/tap.
  at(e.csDHCPOption).setState(ControlState::off);
  choose(e.csDeviceMenu, 1);
  EXPECT_EQ(describe(e.csDHCPOption.lock().get()).substr(describe(e.csDHCPOption.lock().get()).find('[')), "[off] e");
  EXPECT_TRUE(at(e.csIPv6Option).isEnabled());
  EXPECT_EQ(at(e.csIPv6Option).state(), ControlState::off);
  choose(e.csDeviceMenu, 0);
  for (auto* b : {&e.csDHCPOption, &e.csIPv6Option}) {
    EXPECT_FALSE(at(*b).isEnabled());
    EXPECT_EQ(at(*b).state(), ControlState::on);
  }
  choose(e.csDeviceMenu, 1);
  EXPECT_EQ(at(e.csDHCPOption).state(), ControlState::on);
  EXPECT_EQ(at(e.csIPv6Option).state(), ControlState::off);
  at(e.csDeviceMenu).selectItemAtIndex(-1);  // none selected
  e.deviceTypeChanged();
  EXPECT_FALSE(at(e.csDHCPOption).isEnabled());
  EXPECT_EQ(at(e.csIPv6Option).state(), ControlState::on);

  // Extra authentication.
  struct Extra {
    int index;
    bool direction, key;
  };
  for (const Extra& c : {Extra{1, true, true}, {2, false, true}, {3, false, true}, {0, false, false}}) {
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
    EXPECT_EQ(box.y(), title.y() + title.height() + 6 - box.height());
    EXPECT_EQ(at(e.csSystemIdentityEmptyView).contentView(),
              index == 1 ? e.csSystemIdentityMatchView : e.csSystemIdentityIDView);
  }
}

TEST_F(OpenVPNEditorTest, ProxyAndObfuscation) {
  auto& e = *editor;
  corvantis::Platform::setSystemProxySettingsSource([] {
    return corvantis::Platform::proxySettingsFromEnvironment(
        {{"http_proxy", "http://web-proxy.test:3128"}, {"all_proxy", "socks5://socks-proxy.test:1080"}});
  });
  e.editNewConnection(parent);
  click(e.csUseProxyOption);
  EXPECT_EQ(at(e.csUseProxyOption).state(), ControlState::on);
  for (bool enabled : {at(e.csProxyTypeMenu).isEnabled(), at(e.csProxyAuthMenu).isEnabled(),
                       at(e.csProxyAddressField).isEnabled(), at(e.csProxyPortField).isEnabled()})
    EXPECT_TRUE(enabled);

  struct Case {
    int type;
    int authBefore, authAfter;
    bool fieldsEnabled, basicShown;
    std::string address, port;
  };
  const auto httpProxy = corvantis::Platform::systemProxy("HTTP");
  const auto socksProxy = corvantis::Platform::systemProxy("SOCKS");
  ASSERT_TRUE(httpProxy);
  const std::vector<Case> cases = {
      {0, 3, 3, false, true, httpProxy->address, std::to_string(httpProxy->port)},
      {1, 2, 0, false, false, socksProxy ? socksProxy->address : "", socksProxy ? std::to_string(socksProxy->port) : ""},
      {2, 2, 2, true, true, "", ""},
      {3, 3, 0, true, false, "", ""},
      {3, 1, 1, true, false, "", ""},
  };
  for (const auto& c : cases) {
    at(e.csProxyAddressField).setStringValue("typed");
    at(e.csProxyTypeMenu).selectItemAtIndex(c.type == 0 ? 1 : 0);
    at(e.csProxyAuthMenu).selectItemAtIndex(c.authBefore);
    choose(e.csProxyTypeMenu, c.type);
    const std::string what = "type " + std::to_string(c.type) + " auth " + std::to_string(c.authBefore);
    EXPECT_EQ(at(e.csProxyAuthMenu).indexOfSelectedItem(), c.authAfter) << what;
    EXPECT_EQ(at(e.csProxyAddressField).isEnabled(), c.fieldsEnabled) << what;
    EXPECT_EQ(at(e.csProxyPortField).isEnabled(), c.fieldsEnabled) << what;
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
  const auto parsed = ipAddresses({"10.0.0.1", "not an address", "2001:db8::1", "", "300.1.1.1"});
  EXPECT_EQ(ipAddressStrings(parsed), (std::vector<std::string>{"10.0.0.1", "2001:db8::1"}));
  EXPECT_TRUE(ipAddressStrings({}).empty());
  EXPECT_TRUE(hasAnyPrefix("route 10.0.0.0", {"up ", "route "}));
  EXPECT_FALSE(hasAnyPrefix("route 10.0.0.0", {}));
  EXPECT_FALSE(hasAnyPrefix("rou", {"route"}));
  EXPECT_TRUE(hasAnyPrefix("x", {""}));
}

}  // namespace
}  // namespace tamberlyn
