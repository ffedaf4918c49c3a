// Loading the form: the defaults of a new connection, or every setting of an existing
// connection's configuration put into its control.
#include "Tamberlyn/Editor/OpenVPNEditor.hpp"

#include <algorithm>
#include <filesystem>
#include <tuple>

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"
#include "CorvantisCore/IP/IPNetwork.hpp"
#include "Tamberlyn/Editor/KeychainCertificateView.hpp"
#include "Tamberlyn/Editor/internal/EditorControls.hpp"
#include "Tamberlyn/OpenVPN/OpenVPNGUIConnection.hpp"
#include "Tamberlyn/Preferences/PreferenceCells.hpp"
#include "platform/foundation/LocalizedString.hpp"
#include "platform/ui/PathControl.hpp"
#include "platform/ui/TableView.hpp"
#include "platform/ui/TextView.hpp"

namespace tamberlyn {

using platform::Box;
using platform::Button;
using platform::localizedString;
using platform::PathControl;
using platform::View;
using namespace editor;

// --- entry points -------------------------------------------------------------------------------

void OpenVPNEditor::editNewConnection(std::shared_ptr<platform::Window> parent) {
  // 1. General settings.
  setText(csNameField, localizedString("My Connection"));
  setText(csAddressField, "");
  // The same port that loadServer shows when a configuration has no servers.
  setText(csPortField, "1194");
  // The tags are positions in the protocol list of loadServer and checkForm, where 1 is "udp".
  if (auto m = need(csProtocolMenu)) m->selectItemWithTag(1);
  if (auto m = need(csDeviceMenu)) m->selectItemWithTitle("tun");
  // Both options are shown on and locked because the device is "tun". loadServer does the same and
  // unlocks them only for "tap".
  setState(csDHCPOption, true);
  setEnabled(csDHCPOption, false);
  setState(csIPv6Option, true);
  setEnabled(csIPv6Option, false);
  setState(csAutoConnectOption, true);
  setState(csConnectOnOpenOption, false);

  // 2. Authentication view.
  showInBox(csCertViewArea, csSSLTLSView);
  // Kind 0 belongs to the view just shown. The menu index and the view must agree, since
  // saveAuthentication goes by the index alone.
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
    // Each field is emptied together with its button title, as in showFile, where the title
    // "Clear" stands for a path being present.
    if (auto f = field->lock()) f->setURL(std::nullopt);
    if (auto bt = button->lock()) bt->setTitle(localizedString(selectTitle));
  }
  select(csExtraAuthTypeMenu, 0);
  // The menu's handler is called by hand after the selection, with no sender, so that what depends
  // on the menu follows the new choice and not that of an earlier edit.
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
  // The list was emptied just before, so the reload removes the rows of an earlier edit.
  // weak_from_this needs the editor to be owned by a shared_ptr.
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
  // Item 2 is the HTTP proxy with a typed address, the same resting choice that loadProxy makes
  // when a configuration has no proxy.
  select(csProxyTypeMenu, 2);
  select(csProxyAuthMenu, 0);
  proxyAuthChanged(nullptr);
  setText(csProxyAddressField, "");
  setText(csProxyPortField, "");
  // The controls are disabled only after proxyAuthChanged has run, because that handler enables
  // the address. In the other order, the address of an unused proxy could be left open for
  // editing.
  if (auto m = need(csProxyTypeMenu)) m->setEnabled(false);
  if (auto m = need(csProxyAuthMenu)) m->setEnabled(false);
  if (auto f = need(csProxyAddressField)) f->setEnabled(false);
  if (auto f = need(csProxyPortField)) f->setEnabled(false);
  select(csObfuscationMenu, 0);
  setText(csObfuscationKeyField, "");
  if (auto f = need(csObfuscationKeyField)) f->setEnabled(false);
  if (csAdvancedCmdsField) {
    csAdvancedCmdsField->setString("");
    // Typographic quotes and dashes would alter command text, in which plain quotes and hyphens
    // have a meaning.
    csAdvancedCmdsField->setAutomaticQuoteSubstitutionEnabled(false);
    csAdvancedCmdsField->setAutomaticDashSubstitutionEnabled(false);
  }

  // 9.
  newConnectionFlag = true;
  // The flag and the pointer change together: with the flag set, saving makes a new folder and
  // never reads the connection, which is empty here.
  connection.reset();
  parentWindow = parent;
  presentEditor();
}

namespace {

// An index outside the list reads as an empty string, so callers can compare optional parameters
// without checking the length first.
std::string parameterAt(const std::vector<std::string>& list, long index) {
  return stringArrayElementIfInRange(list, index).value_or(std::string());
}

// The inverse of direction() on the saving side: "0" is item 1, "1" is item 2, and a missing or
// other value is item 0, no direction.
int directionIndex(const std::string& direction) { return direction == "0" ? 1 : direction == "1" ? 2 : 0; }

}  // namespace

// The configuration being loaded, and the folder its relative file paths are in.
struct OpenVPNEditor::Loading {
  // Held by reference, so this object must not outlive the configuration. editConnection keeps the
  // connection that owns it alive throughout the loading.
  const corvantis::OpenVPNConfiguration& configuration;
  std::filesystem::path folder;

  auto first(const std::string& command) const { return configuration.getFirstParameter(command); }
  auto metaFirst(const std::string& meta) const { return configuration.getFirstParameterOfMetaCommand(meta); }
  std::vector<std::string> parameters(const std::string& command) const {
    // An absent command gives an empty list, which parameterAt then reads as empty strings.
    return configuration.getCommand(command).value_or(std::vector<std::string>{});
  }
  // A file command's path, resolved against the configuration's folder, into its field.
  void showFile(const std::weak_ptr<PathControl>& f, const std::weak_ptr<Button>& b,
                const std::optional<std::string>& path) const {
    auto field = f.lock();
    auto button = b.lock();
    if (path && !path->empty()) {
      // With the folder /x, "ca.crt" becomes /x/ca.crt, while "/etc/ca.crt" is taken as it stands.
      const std::filesystem::path url = (*path)[0] == '/' ? std::filesystem::path(*path) : folder / *path;
      if (field) field->setURL(url);
      if (button) button->setTitle(localizedString("Clear"));
    } else {
      if (field) field->setURL(std::nullopt);
      if (button) button->setTitle(localizedString(selectTitle));
    }
  }
};

void OpenVPNEditor::loadServer(const Loading& from) {
  // 2. Name and servers.
  const auto name = from.configuration.displayName();
  setText(csNameField, name ? *name : localizedString("Unnamed Connection"));
  // Without servers the form falls back to an empty address, port 1194 and "udp".
  const auto servers = from.configuration.serversAsString();
  setText(csAddressField, servers ? servers->string : "");
  setText(csPortField, servers ? std::to_string(servers->defaultPort) : "1194");
  {
    // The position in this list is the menu item's tag, so "udp4" selects tag 3. checkForm turns
    // the tag back with a list of its own, and both must keep the same order. An unknown protocol
    // falls back to tag 1, "udp".
    static const std::vector<std::string> protocols = {"tcp-client", "udp", "tcp4-client", "udp4", "tcp6-client", "udp6"};
    const std::string protocol = servers ? servers->defaultProtocol : "udp";
    const auto found = std::find(protocols.begin(), protocols.end(), protocol);
    if (auto m = need(csProtocolMenu)) m->selectItemWithTag(found == protocols.end() ? 1 : int(found - protocols.begin()));
  }

  // 3. Device.
  const std::string device = from.configuration.networkInterfaceType() == "tap" ? "tap" : "tun";
  // Any interface type other than "tap" is shown as "tun".
  if (auto m = need(csDeviceMenu)) m->selectItemWithTitle(device);
  // Both boxes are first set on and locked, which is the final state for "tun". The "tap" branch
  // then only unlocks them and clears what the configuration turns off.
  for (auto* b : {&csDHCPOption, &csIPv6Option}) {
    setEnabled(*b, false);
    setState(*b, true);
  }
  if (device == "tap") {
    setEnabled(csDHCPOption, true);
    setEnabled(csIPv6Option, true);
    // The two defaults differ: DHCP is on unless the configuration says "false", IPv6 is off
    // unless it says "true".
    if (from.metaFirst("dhcp") == "false") setState(csDHCPOption, false);
    if (from.metaFirst("ipv6") != "true") setState(csIPv6Option, false);
  }

  // 4.
  setState(csAutoConnectOption, from.metaFirst("autoreconnect") != "false");
}

// Shows the view of the authentication kind and returns its index, which loadAuthenticationFiles
// needs to pick the right authority field.
int OpenVPNEditor::loadAuthenticationKind(const Loading& from) {
  // 5. Authentication kind; the window keeps its height until the tab is opened.
  int kind = 0;
  // The first match wins, so a configuration with both "secret" and "pkcs12" opens as kind 4. With
  // none of the four commands it is kind 0, certificate and key files.
  if (from.first("secret")) kind = 4;
  else if (from.first("pkcs12")) kind = 3;
  else if (from.first("pkcs11-providers")) kind = 2;
  else if (from.metaFirst("system-identity")) kind = 1;
  select(csCertTypeMenu, kind);
  {
    std::shared_ptr<View> view = kind == 0   ? csSSLTLSView
                                 : kind == 1 ? csSSLTLSSystemIdentityView
                                 : kind == 2 ? csSSLTLSPCKS11View
                                 : kind == 3 ? csSSLTLSPCKS12View
                                             : csStaticView;
    showInBox(csCertViewArea, view);
    // One extra-authentication view is shared by the four TLS kinds and put into the box of the
    // current one. The box numbers do not follow the kinds: kind 1 uses area 4 and kind 3 uses
    // area 2. The static key has no box, so its empty pointer skips the step.
    const std::weak_ptr<Box> tlsBox = kind == 0   ? csTlsAuthViewArea1
                                      : kind == 1 ? csTlsAuthViewArea4
                                      : kind == 2 ? csTlsAuthViewArea3
                                      : kind == 3 ? csTlsAuthViewArea2
                                                  : std::weak_ptr<Box>();
    if (tlsBox.lock()) showInBox(tlsBox, csTlsAuthView);
  }
  return kind;
}

void OpenVPNEditor::loadAuthenticationFiles(const Loading& from, int kind) {
  // 6. Certificate authority (into the field of the kind just chosen), certificate, key.
  for (auto [field, button] : {std::pair{&csCAField, &csCAButton}, {&csCAField2, &csCAButton2},
                               {&csCAField3, &csCAButton3}, {&csCAField4, &csCAButton4}})
    from.showFile(*field, *button, std::nullopt);
  // All four authority fields were emptied above, and only the one belonging to the kind is
  // filled. saveAuthentication reads the same pairs, kind 1 with field 3 and kind 2 with field 2,
  // so a change here has to be made there too.
  if (const auto ca = from.first("ca")) {
    switch (kind) {
      case 1: from.showFile(csCAField3, csCAButton3, ca); break;
      case 2: from.showFile(csCAField2, csCAButton2, ca); break;
      case 3: from.showFile(csCAField4, csCAButton4, ca); break;
      default: from.showFile(csCAField, csCAButton, ca); break;
    }
  }
  from.showFile(csCertField, csCertButton, from.first("cert"));
  from.showFile(csKeyField, csKeyButton, from.first("key"));

  // 7. Extra TLS authentication.
  {
    int extra = 0;
    // Each test assigns as it looks, so after the chain the variable holds the parameter of the
    // command that matched. "tls-crypt-v2" is preferred to "tls-crypt", and that to "tls-auth".
    std::optional<std::string> file;
    if ((file = from.first("tls-crypt-v2"))) extra = 3;
    else if ((file = from.first("tls-crypt"))) extra = 2;
    else if ((file = from.first("tls-auth"))) extra = 1;
    select(csExtraAuthTypeMenu, extra);
    from.showFile(csExtraAuthKeyField, csExtraAuthKeyButton, extra ? file : std::nullopt);
    extraAuthTypeMenuChanged(nullptr);
    // Only "tls-auth" carries a direction here, as its second parameter: "tls-auth ta.key 1" gives
    // "1" and so item 2. It is selected after the handler has run, so the loaded value is set
    // last.
    if (extra == 1) select(csTlsDirMenu, directionIndex(parameterAt(from.parameters("tls-auth"), 1)));
  }

  // 8. Static key.
  from.showFile(csSecretField, csSecretButton, from.first("secret"));
  // The direction is again the second parameter: "secret static.key 0" selects item 1.
  select(csSecretDirMenu, from.first("secret") ? directionIndex(parameterAt(from.parameters("secret"), 1)) : 0);

  // 9.
  from.showFile(csPcks12Field, csPcks12Button, from.first("pkcs12"));
}

// Method 0 shows an identity in the picker and method 1 shows a text to match. Each branch also
// resets the controls of the other method, so nothing is left from an earlier edit.
void OpenVPNEditor::loadSystemIdentity(const Loading& from) {
  // 10. System identity.
  {
    auto picker = need(csSystemIdentitySelectedView);
    const auto identity = from.configuration.getMetaCommand("system-identity");
    if (!identity || identity->empty()) {
      select(csSystemIdentityMethodMenu, 0);
      systemIdentityMethodChanged(nullptr);
      setText(csSystemIdentityIDField, "");
      setState(csSystemIdentityTokenCheckbox, false);
      if (picker) picker->clearIdentity();
    } else {
      const std::string& whole = (*identity)[0];
      // The split is at the first colon only: "subject:CN=a:b" gives the kind "subject" and the
      // value "CN=a:b". Without a colon both parts stay empty and the whole text is shown in the
      // field.
      const auto colon = whole.find(':');
      const std::string kindText = colon == std::string::npos ? "" : whole.substr(0, colon);
      const std::string value = colon == std::string::npos ? "" : whole.substr(colon + 1);
      const bool token = parameterAt(*identity, 1) == "token";
      // The three fingerprint words name one particular certificate, so the picker reads it from
      // the configuration itself.
      if (kindText == "thumbprint" || kindText == "fingerprint" || kindText == "thumb") {
        select(csSystemIdentityMethodMenu, 0);
        systemIdentityMethodChanged(nullptr);
        setText(csSystemIdentityIDField, "");
        setState(csSystemIdentityTokenCheckbox, false);
        if (picker) picker->load(from.configuration);
      } else {
        select(csSystemIdentityMethodMenu, 1);
        systemIdentityMethodChanged(nullptr);
        const bool subject = kindText == "subject" || kindText == "subj";
        // A subject is shown without its prefix, which saveAuthentication puts back. Another kind,
        // such as "issuer:X", keeps its prefix, since it would otherwise be saved as a subject.
        setText(csSystemIdentityIDField, subject ? value : whole);
        setState(csSystemIdentityTokenCheckbox, token);
        if (picker) picker->clearIdentity();
      }
    }
  }
}

void OpenVPNEditor::loadPkcs11(const Loading& from) {
  // 11. PKCS#11.
  if (const auto providers = from.configuration.getCommand("pkcs11-providers"); providers && !providers->empty()) {
    setText(csPkcs11ProvidersField, from.configuration.generateString(*providers, false));
    // Asking for the identity at connection time and naming it in advance exclude each other. When
    // management is on, the name is blanked and locked, and any "pkcs11-id" is not shown.
    const bool management = from.configuration.existsCommand("pkcs11-id-management");
    select(csPkcs11RetrievalMenu, management ? 1 : 0);
    setText(csPkcs11NameField, management ? "" : from.first("pkcs11-id").value_or(""));
    if (auto f = need(csPkcs11NameField)) f->setEnabled(!management);
    setEnabled(csPkcs11NameDetectButton, !management);
  } else {
    setText(csPkcs11ProvidersField, "");
    setText(csPkcs11NameField, "");
    select(csPkcs11RetrievalMenu, 0);
    // An earlier edit may have locked the name, so it is unlocked here as well.
    if (auto f = need(csPkcs11NameField)) f->setEnabled(true);
    setEnabled(csPkcs11NameDetectButton, true);
  }
}

void OpenVPNEditor::loadOptions(const Loading& from) {
  // 12.-13.
  setText(csPingField, from.first("ping").value_or(""));
  setText(csPingRestartField, from.first("ping-restart").value_or(""));
  // Only the presence of each command counts, not its parameters. toggle() is the reverse step
  // when saving.
  for (auto [command, option] : {std::pair{"persist-tun", &csPersistTunOption}, {"persist-key", &csPersistKeyOption},
                                 {"persist-local-ip", &csPersistLocalIPOption},
                                 {"persist-remote-ip", &csPersistRemoteIPOption},
                                 {"auth-user-pass", &csAuthenticationOption}, {"nobind", &csNoBindOption},
                                 {"pull", &csPullOption}})
    setState(*option, from.configuration.existsCommand(command));

  // 14. Compression.
  {
    // Item 6 means no compression command. "compress" takes precedence; bare or with an unknown
    // word it is item 0.
    int compression = 6;
    if (from.configuration.existsCommand("compress")) {
      const std::string p = from.first("compress").value_or("");
      compression = p == "lz4" ? 1 : p == "lz4-v2" ? 2 : p == "lzo" ? 3 : p == "stub" ? 4 : p == "stub-v2" ? 5 : 0;
    } else if (from.configuration.existsCommand("comp-lzo")) {
      const auto p = from.first("comp-lzo");
      // A bare "comp-lzo", "yes" and "adaptive" are shown as item 3, which is saved as "compress
      // lzo". Another value, such as "no", leaves item 6.
      compression = !p || *p == "yes" || *p == "adaptive" ? 3 : 6;
    }
    select(csCompressionMenu, compression);
  }

  // 15.-16.
  setState(csNsCertTypeServerOption, from.first("remote-cert-tls") == "server");
  {
    const std::string compat = from.first("compat-mode").value_or("");
    // Only the exact texts match: "2.4.0" is item 2, and a version not listed is shown as item 0,
    // which saveOptions saves as no command.
    select(csCompatibilityMenu, compat == "2.5.0" ? 1 : compat == "2.4.0" ? 2 : compat == "2.3.0" ? 3 : 0);
    compatibilityMenuChanged(nullptr);
  }
}

void OpenVPNEditor::loadNetworking(const Loading& from) {
  const corvantis::OpenVPNConfiguration& configuration = from.configuration;
  // 17. All traffic.
  if (const auto redirect = configuration.getCommand("redirect-gateway")) {
    const auto has = [&](const char* word) { return std::find(redirect->begin(), redirect->end(), word) != redirect->end(); };
    // Three cases are told apart: "def1 ipv6" gives 1, "ipv6 !ipv4" gives 3, and "def1" or no
    // parameter at all gives 2. saveNetworking writes these same combinations.
    select(csAllTrafficMenu, has("ipv6") ? (has("!ipv4") ? 3 : 1) : 2);
  } else {
    select(csAllTrafficMenu, 0);
  }

  // 18.
  for (auto [command, field] : {std::pair{"route-gateway", &csDefaultGatewayField}, {"tun-mtu", &csTunMTUField},
                                {"shaper", &csShaperField}, {"inactive", &csInactiveField},
                                {"fragment", &csFragmentationField}})
    setText(*field, from.first(command).value_or(""));

  // 19. DNS.
  {
    const bool ignore = from.metaFirst("usepeerdns") == "false";
    const std::string mode = configuration.dnsMode().value_or("automatic");
    // An absent or unknown mode is shown as item 0, automatic.
    const int index = mode == "off" ? 3 : mode == "split" ? 2 : mode == "full" ? 1 : 0;
    select(csDNSModeMenu, index);
    std::string servers, domains;
    // With DNS off, the lists stay empty in the form. Otherwise the entries are joined with ", ",
    // which splitAtBlanks takes apart again on saving.
    if (index != 3) {
      for (const auto& text : ipAddressStrings(configuration.dnsServers())) servers += (servers.empty() ? "" : ", ") + text;
      for (const auto& text : configuration.dnsDomains()) domains += (domains.empty() ? "" : ", ") + text;
    }
    setText(csDNSServersField, servers);
    setText(csDNSDomainsField, domains);
    // saveDNS also writes "false" for "usepeerdns" when the mode is off, so in that mode the value
    // does not show that the user ticked the box.
    setState(csIgnoreServerDNSCheckbox, index != 3 && ignore);
    dnsMenuChanged(nullptr);
  }
}

// Turns the route commands into table rows whose first cell is "4" or "6". saveNetworking decides
// by that cell which command a row becomes.
void OpenVPNEditor::loadRoutes(const Loading& from) {
  const corvantis::OpenVPNConfiguration& configuration = from.configuration;
  // 20. Routes: IPv4 rows, then the IPv6 rows whose network parses with a prefix length.
  {
    RouteList routes;
    for (const auto& route : configuration.getCommands("route").value_or(std::vector<std::vector<std::string>>{})) {
      // An IPv4 row is the marker followed by the parameters unchanged, so saving only has to drop
      // the first cell.
      std::vector<std::string> row{"4"};
      row.insert(row.end(), route.begin(), route.end());
      routes.push_back(std::move(row));
    }
    for (const auto& route :
         configuration.getCommands("route-ipv6").value_or(std::vector<std::vector<std::string>>{})) {
      if (route.empty() || route[0].find('/') == std::string::npos) continue;
      const auto network = corvantis::IPNetwork::fromStringWithMask(route[0]);
      if (!network || !network->prefix()) continue;
      // The network is split into two cells: "2001:db8::/32 gw" becomes "6", the address, "32",
      // "gw". Saving joins the address and the prefix again with a slash.
      std::vector<std::string> row{"6", network->ipAddress().description(), std::to_string(*network->prefix())};
      row.insert(row.end(), route.begin() + 1, route.end());
      routes.push_back(std::move(row));
    }
    // The finished list replaces the old one before the table is reloaded, so the table does not
    // draw rows of the previous connection.
    routeList_ = std::move(routes);
    if (routeListObject) {
      routeListObject->set(weak_from_this(), csRouteTable.lock());
      if (auto t = need(csRouteTable)) t->reloadData();
    }
  }
}

// A system proxy is preferred to "http-proxy", and that to "socks-proxy". The type index is 0 or 1
// for a system HTTP or SOCKS proxy and 2 or 3 for the same kinds with a typed address.
void OpenVPNEditor::loadProxy(const Loading& from) {
  // 21. Proxy.
  {
    const auto system = from.configuration.systemProxy();
    const auto http = from.configuration.getCommand("http-proxy");
    const auto socks = from.configuration.getCommand("socks-proxy");
    auto typeMenu = need(csProxyTypeMenu);
    auto authMenu = need(csProxyAuthMenu);
    // The type is selected before the handler runs. Callers set the address, port and
    // authentication afterwards, so the loaded values are the last to be written.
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
      // For "host 8080 stdin basic" the third parameter is "stdin" and the fourth decides, giving
      // item 2. "auto" in third place gives item 1 whatever follows. Without a fourth parameter it
      // is item 0, and a fourth word other than "none" or "basic" is item 3.
      select(csProxyAuthMenu, third == "auto" || third == "auto-nct" ? 1
                              : fourth.empty() || fourth == "none" ? 0
                              : fourth == "basic"                  ? 2
                                                                   : 3);
    } else if (socks) {
      showProxy(3);
      setText(csProxyAddressField, parameterAt(*socks, 0));
      setText(csProxyPortField, parameterAt(*socks, 1));
      const std::string third = parameterAt(*socks, 2);
      // "stdin" is what saveProxy writes for automatic authentication with SOCKS, so it has to
      // read back as item 1.
      select(csProxyAuthMenu, third == "auto" || third == "stdin" ? 1 : 0);
    } else {
      setState(csUseProxyOption, false);
      select(csProxyTypeMenu, 2);
      // The proxy's menus and fields are locked one by one, because the editor may still have them
      // open from a connection that used a proxy.
      if (typeMenu) typeMenu->setEnabled(false);
      setText(csProxyAddressField, "");
      setText(csProxyPortField, "");
      if (auto f = need(csProxyAddressField)) f->setEnabled(false);
      if (auto f = need(csProxyPortField)) f->setEnabled(false);
      select(csProxyAuthMenu, 0);
      if (authMenu) authMenu->setEnabled(false);
    }
  }
}

void OpenVPNEditor::loadObfuscation(const Loading& from) {
  // 22. Obfuscation, only without a proxy.
  select(csObfuscationMenu, 0);
  setText(csObfuscationKeyField, "");
  if (auto f = need(csObfuscationKeyField)) f->setEnabled(false);
  // This reads the proxy checkbox, so loadProxy must already have run. With a proxy in use, the
  // controls keep the empty, locked state set above.
  if (!isOn(csUseProxyOption) && from.configuration.existsMetaCommand("obfuscation")) {
    const std::string word = from.metaFirst("obfuscation").value_or("");
    const int index = word == "obfs2" ? 1 : word == "obfs3" ? 2 : word == "scramblesuit" ? 3 : word == "obfs4" ? 4 : 0;
    select(csObfuscationMenu, index);
    if (index == 3 || index == 4) {
      std::string key;
      for (const auto& part : from.configuration.getMetaCommand("obfuscationkey").value_or(std::vector<std::string>{}))
        key += (key.empty() ? "" : ",") + part;
      setText(csObfuscationKeyField, key);
      if (auto f = need(csObfuscationKeyField)) f->setEnabled(true);
    }
  }
}

void OpenVPNEditor::loadScripts(const Loading& from) {
  // 23.-25.
  if (csAdvancedCmdsField) csAdvancedCmdsField->setString(from.configuration.advancedCommandsString());
  for (auto [meta, field, button] :
       {std::tuple{"preconnectscript", &csBeforeConnectScriptField, &csBeforeConnectScriptButton},
        {"connectedscript", &csConnectedScriptField, &csConnectedScriptButton},
        {"disconnectedscript", &csDisonnectedScriptField, &csDisonnectedScriptButton}})
    from.showFile(*field, *button, from.metaFirst(meta));
  // An absent entry means off here, unlike "autoreconnect", where an absent entry means on.
  setState(csConnectOnOpenOption, from.metaFirst("startonopen") == "true");
}

void OpenVPNEditor::editConnection(std::shared_ptr<OpenVPNGUIConnection> edited,
                                   std::shared_ptr<platform::Window> parent) {
  // Without a configuration the call ends before a control is touched, and the editor is not
  // shown.
  if (!edited || !edited->openVPNConfiguration) return;
  // Without a parent folder the path is empty, and relative file names are then shown as they are
  // written.
  const Loading from{*edited->openVPNConfiguration,
                     edited->openVPNConfiguration->parentDirectoryURL().value_or(std::filesystem::path())};

  // 1.
  switchOffSubstitutions();

  loadServer(from);
  const int kind = loadAuthenticationKind(from);
  loadAuthenticationFiles(from, kind);
  loadSystemIdentity(from);
  loadPkcs11(from);
  loadOptions(from);
  loadNetworking(from);
  loadRoutes(from);
  loadProxy(from);
  loadObfuscation(from);
  loadScripts(from);

  // 26.
  switchOffSubstitutions();
  newConnectionFlag = false;
  // The move only hands over ownership, so the configuration that the loading object refers to
  // stays alive. Saving later works on this connection, because the flag above is false.
  connection = std::move(edited);
  parentWindow = parent;
  // Shown last, when the controls, the flag and the connection all belong to the same edit.
  presentEditor();
}


}  // namespace tamberlyn
