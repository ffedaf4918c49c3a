// The connection editor: one window of controls, shown as a sheet on the preferences window,
// for a new connection or an existing one. loadEditorWindow() builds the window and connects
// every outlet; the actions keep dependent controls consistent while the sheet is up. Views
// that are swapped in and out of boxes are held strongly so that they live while out of their
// box. Main thread only. The class is defined in files by job: OpenVPNEditorWindow.cpp (the
// window), OpenVPNEditorLoad.cpp (the form filled), OpenVPNEditorActions.cpp (the controls'
// actions), OpenVPNEditorSave.cpp (checks and save), OpenVPNEditorFiles.cpp (the file copies).
//
//   auto editor = OpenVPNEditor::create();
//   editor->editNewConnection(preferencesWindow);
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvantisCore/IP/IPAddress.hpp"
#include "Tamberlyn/Editor/RouteTable.hpp"

namespace corvantis {
class OpenVPNConfiguration;
}  // namespace corvantis

namespace platform {
class Box;
class Button;
class Control;
class MenuItem;
class PathControl;
class PopUpButton;
class TabView;
class TabViewItem;
class TableView;
class TextField;
class TextView;
class View;
class Window;
}  // namespace platform

namespace tamberlyn {

class KeychainCertificateView;
class VPNConnectionManager;
class OpenVPNGUIConnection;
class PKCS11ID;
class WarningIconView;

namespace editor {
class FolderSnapshot;
}  // namespace editor

class OpenVPNEditor : public RouteTableDelegate, public std::enable_shared_from_this<OpenVPNEditor> {
 public:
  // Every outlet and field empty.
  OpenVPNEditor();
  ~OpenVPNEditor() override;
  // An editor with its window built and every outlet connected.
  static std::shared_ptr<OpenVPNEditor> create();
  void loadEditorWindow();

  // --- state ---
  std::shared_ptr<OpenVPNGUIConnection> connection;
  bool newConnectionFlag = false;
  std::shared_ptr<RouteTable> routeListObject;
  std::weak_ptr<platform::Window> parentWindow;
  std::shared_ptr<platform::Window> editorWindow;
  std::shared_ptr<platform::Window> detectPkcs11NamesWin;
  std::weak_ptr<platform::PopUpButton> detectPkcs11NamesWinMenu;

  std::optional<RouteList> routeList() const override { return routeList_; }
  void setRouteList(std::optional<RouteList> list) override { routeList_ = std::move(list); }

  // --- general ---
  std::weak_ptr<platform::TextField> csNameField, csAddressField, csPortField;
  std::weak_ptr<platform::PopUpButton> csProtocolMenu, csDeviceMenu;
  std::weak_ptr<platform::Button> csDHCPOption, csIPv6Option, csAutoConnectOption, csConnectOnOpenOption;

  // --- authentication ---
  std::weak_ptr<platform::PopUpButton> csCertTypeMenu;
  std::weak_ptr<platform::Box> csCertViewArea, csTlsAuthViewArea1, csTlsAuthViewArea2, csTlsAuthViewArea3,
      csTlsAuthViewArea4;
  std::shared_ptr<platform::View> csSSLTLSView, csSSLTLSSystemIdentityView, csSSLTLSPCKS12View, csSSLTLSPCKS11View,
      csStaticView, csTlsAuthView, csSystemIdentityIDView, csSystemIdentityMatchView;
  std::weak_ptr<platform::PathControl> csCAField, csCertField, csKeyField, csCAField2, csCAField3, csCAField4,
      csPcks12Field, csSecretField, csExtraAuthKeyField;
  std::weak_ptr<platform::Button> csCAButton, csCertButton, csKeyButton, csCAButton2, csCAButton3, csCAButton4,
      csPcks12Button, csSecretButton, csExtraAuthKeyButton;
  std::weak_ptr<platform::PopUpButton> csSecretDirMenu, csExtraAuthTypeMenu, csTlsDirMenu;
  std::weak_ptr<platform::PopUpButton> csSystemIdentityMethodMenu;
  std::weak_ptr<platform::Box> csSystemIdentityEmptyView;
  std::weak_ptr<KeychainCertificateView> csSystemIdentitySelectedView;
  std::weak_ptr<platform::TextField> csSystemIdentityIDField, csTlsAuthViewArea4Title;
  std::weak_ptr<platform::Button> csSystemIdentityTokenCheckbox;
  std::weak_ptr<platform::TextField> csPkcs11ProvidersField, csPkcs11NameField;
  std::weak_ptr<platform::PopUpButton> csPkcs11RetrievalMenu;
  std::weak_ptr<platform::Button> csPkcs11NameDetectButton;

  // --- options ---
  std::weak_ptr<platform::TextField> csPingField, csPingRestartField, csPingRestartLabel;
  std::weak_ptr<platform::Button> csPersistTunOption, csPersistKeyOption, csPersistLocalIPOption,
      csPersistRemoteIPOption, csAuthenticationOption, csNoBindOption, csPullOption, csNsCertTypeServerOption;
  std::weak_ptr<platform::PopUpButton> csCompressionMenu, csCompatibilityMenu;
  std::weak_ptr<WarningIconView> csCompatibilityWarningIcon;

  // --- networking ---
  std::weak_ptr<platform::PopUpButton> csAllTrafficMenu, csDNSModeMenu;
  std::weak_ptr<platform::TableView> csRouteTable;
  std::weak_ptr<platform::TextField> csDefaultGatewayField, csDefaultGatewayLabel, csTunMTUField,
      csFragmentationField, csShaperField, csInactiveField, csDNSServersField, csDNSDomainsField;
  std::weak_ptr<platform::Button> csIgnoreServerDNSCheckbox;

  // --- proxy, obfuscation ---
  std::weak_ptr<platform::Button> csUseProxyOption;
  std::weak_ptr<platform::PopUpButton> csProxyTypeMenu, csProxyAuthMenu, csObfuscationMenu;
  std::weak_ptr<platform::TextField> csProxyAddressField, csProxyPortField, csObfuscationKeyField;

  // --- scripts, advanced ---
  std::weak_ptr<platform::PathControl> csBeforeConnectScriptField, csConnectedScriptField, csDisonnectedScriptField;
  std::weak_ptr<platform::Button> csBeforeConnectScriptButton, csConnectedScriptButton, csDisonnectedScriptButton;
  std::shared_ptr<platform::TextView> csAdvancedCmdsField;

  // --- window ---
  std::weak_ptr<platform::TabView> csTabControl;
  std::weak_ptr<platform::Button> csSaveButton, csCancelButton;

  // --- entry points ---
  void editNewConnection(std::shared_ptr<platform::Window> parent);
  // Puts every setting of the connection's configuration into the form and shows the sheet.
  void editConnection(std::shared_ptr<OpenVPNGUIConnection> connection, std::shared_ptr<platform::Window> parent);

  // --- saving ---
  // The library the editor saves into; set by whoever opens the editor.
  std::weak_ptr<VPNConnectionManager> connectionManager;
  // The Save button's action: checks the form, rebuilds the configuration, stores its files and
  // "config.conf", and closes the sheet; a failed check or write alerts and keeps it open.
  void saveEditor(platform::Control* sender = nullptr);
  // Each returns the name of a file that could not be written, nothing on success.
  std::optional<std::string> storeReferencedFile(const std::string& command,
                                                 const std::weak_ptr<platform::PathControl>& pathControl,
                                                 const std::string& fileName, const std::optional<std::string>& direction,
                                                 corvantis::OpenVPNConfiguration& configuration);
  void removeReferencedFile(const std::string& command, corvantis::OpenVPNConfiguration& configuration,
                            bool meta = false);
  std::optional<std::string> storeScriptFile(const std::string& metaCommand,
                                             const std::weak_ptr<platform::PathControl>& pathControl,
                                             corvantis::OpenVPNConfiguration& configuration);
  static std::vector<std::string> nonEmptyStrings(const std::vector<std::string>& list);
  // The fixed name of a file command's copy in the connection's folder ("" for another command).
  static const std::string& referencedFileName(const std::string& command);
  void presentEditor();

  // --- layouts ---
  void certAuthChanged(platform::Control* sender = nullptr);
  void tabViewDidSelectTabViewItem(platform::TabView& tabView, platform::TabViewItem* item);

  // --- control actions ---
  void cancelEditor(platform::Control* sender = nullptr);
  void systemIdentityMethodChanged(platform::Control* sender = nullptr);
  void extraAuthTypeMenuChanged(platform::Control* sender = nullptr);
  void deviceTypeChanged(platform::Control* sender = nullptr);
  void pkcs11RetrievalChanged(platform::Control* sender = nullptr);
  void addPkcs11Provider(platform::Control* sender = nullptr);
  void useProxyTicked(platform::Control* sender = nullptr);
  void proxyAuthChanged(platform::Control* sender = nullptr);
  void dnsMenuChanged(platform::Control* sender = nullptr);
  void obfuscationMenuChanged(platform::Control* sender = nullptr);
  void compatibilityMenuChanged(platform::Control* sender = nullptr);

  // The twelve file buttons; the sender must be a button.
  void selectFile(platform::Control* sender, const std::weak_ptr<platform::PathControl>& pathControl);
  void chooseOrClearFile(platform::PathControl& pathControl, platform::Button& button);

  // --- PKCS#11 names ---
  void detectPkcs11Names(platform::Control* sender = nullptr);
  void certificateMenuItemSelected(platform::MenuItem& item);
  void selectDetectPkcs11NamesWin(platform::Control* sender = nullptr);
  void closeDetectPkcs11NamesWin(platform::Control* sender = nullptr);
  // Runs "tamberlyn_openvpn --show-pkcs11-ids <provider>" from the system folder.
  static std::vector<std::shared_ptr<PKCS11ID>> listPKCS11IDs(const std::string& provider);
  // A run of the listing that has not ended after this many seconds contributes nothing.
  static constexpr int listingTimeLimitSeconds = 30;

 private:
  void setWindowHeight(double height, bool animate);
  void switchOffSubstitutions();
  void buildPkcs11NamesWindow();
  // loadEditorWindow()'s steps: each tab's controls, and the authentication kinds' views that
  // are swapped into its box. The advanced tab gives the scroll view that takes its extra height.
  void buildGeneralPane(platform::View& general);
  void buildAuthenticationPane(platform::View& auth);
  void buildAuthenticationViews();
  void buildOptionsPane(platform::View& options);
  void buildNetworkingPane(platform::View& net);
  void buildProxyPane(platform::View& proxy);
  std::shared_ptr<platform::View> buildAdvancedPane(platform::View& advanced);

  // editConnection()'s steps, in their order; each fills the controls of one part of the form.
  struct Loading;
  void loadServer(const Loading& from);
  // Selects the authentication kind and shows its view; returns its index in the menu.
  int loadAuthenticationKind(const Loading& from);
  void loadAuthenticationFiles(const Loading& from, int kind);
  void loadSystemIdentity(const Loading& from);
  void loadPkcs11(const Loading& from);
  void loadOptions(const Loading& from);
  void loadNetworking(const Loading& from);
  void loadRoutes(const Loading& from);
  void loadProxy(const Loading& from);
  void loadObfuscation(const Loading& from);
  void loadScripts(const Loading& from);

  // saveEditor()'s steps, in their order. The check alerts and gives nothing for a form that
  // cannot be saved; the steps that store files give the name of the first that failed.
  struct CheckedForm;
  std::optional<CheckedForm> checkForm(VPNConnectionManager& manager);
  std::shared_ptr<corvantis::OpenVPNConfiguration> workingCopy(VPNConnectionManager& manager, std::string& uid,
                                                               std::filesystem::path& madeFolder);
  void saveGeneral(corvantis::OpenVPNConfiguration& c, const CheckedForm& form);
  std::optional<std::string> saveAuthentication(corvantis::OpenVPNConfiguration& c);
  void saveOptions(corvantis::OpenVPNConfiguration& c);
  void saveNetworking(corvantis::OpenVPNConfiguration& c);
  void saveDNS(corvantis::OpenVPNConfiguration& c);
  void saveProxy(corvantis::OpenVPNConfiguration& c, const CheckedForm& form);
  void saveObfuscation(corvantis::OpenVPNConfiguration& c, bool useProxy);
  void saveAdvanced(corvantis::OpenVPNConfiguration& c);
  std::optional<std::string> saveScripts(corvantis::OpenVPNConfiguration& c);
  // The configuration written, or nothing after an alert.
  std::shared_ptr<corvantis::OpenVPNConfiguration> writeConfiguration(
      const std::shared_ptr<corvantis::OpenVPNConfiguration>& work, const std::optional<std::string>& failedFile,
      std::optional<editor::FolderSnapshot>& snapshot, const std::filesystem::path& madeFolder);
  std::optional<RouteList> routeList_;
};

std::vector<std::string> ipAddressStrings(const std::vector<corvantis::IPAddress>& addresses);
std::vector<corvantis::IPAddress> ipAddresses(const std::vector<std::string>& from);
bool hasAnyPrefix(const std::string& text, const std::vector<std::string>& prefixes);

}  // namespace tamberlyn
