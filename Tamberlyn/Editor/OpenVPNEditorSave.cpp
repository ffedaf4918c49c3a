// Saving the form: its checks, in their order, then the configuration rebuilt in a copy from
// every control, its files stored, and "config.conf" written; a failure puts everything back.
#include "Tamberlyn/Editor/OpenVPNEditor.hpp"

#include <cstdint>
#include <filesystem>

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"
#include "CorvantisCore/Core/DispatchHelpers.hpp"
#include "Tamberlyn/Connections/VPNConnectionManager.hpp"
#include "Tamberlyn/Editor/KeychainCertificateView.hpp"
#include "Tamberlyn/Editor/internal/EditorControls.hpp"
#include "Tamberlyn/Editor/internal/FolderSnapshot.hpp"
#include "Tamberlyn/OpenVPN/OpenVPNGUIConnection.hpp"
#include "Tamberlyn/Preferences/PreferenceCells.hpp"
#include "Tamberlyn/Windows/TamberlynUI.hpp"
#include "platform/foundation/LocalizedString.hpp"
#include "platform/ui/Menu.hpp"
#include "platform/ui/PathControl.hpp"
#include "platform/ui/TextView.hpp"
#include "platform/ui/Window.hpp"

namespace tamberlyn {

using platform::Button;
using platform::localizedString;
using platform::PathControl;
using platform::PopUpButton;
using platform::TextField;
using namespace editor;

// --- saving -------------------------------------------------------------------------------------

namespace {

const char* const cannotSaveTitle = "The Connection Could Not Be Saved";

void showSaveAlert(const std::string& message) {
  // The lambda takes the message by reference, so it has to be finished before this call returns.
  corvantis::syncOnMain([&] { TamberlynUI::showAlert(localizedString(cannotSaveTitle), message); });
}

std::string replaceAll(std::string text, const std::string& what, const std::string& with) {
  // The search continues behind the inserted text, so a connection name that itself contains "%s"
  // is not replaced again. The searched text must not be empty, since an empty one would be found
  // endlessly.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// The integer of an optional sign and decimal digits; none for any other text.
std::optional<std::int64_t> integerValue(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // A sign without digits is refused, and so are more than 18 digits. The largest 18-digit number
  // fits into 64 bits, so the loop below needs no overflow check.
  if (i == text.size() || text.size() - i > 18) return std::nullopt;
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

std::vector<std::string> splitAtBlanks(std::string text) {
  // Commas and semicolons count as blanks, so "a, b;c" gives three pieces, and repeated separators
  // give no empty ones.
  for (char& c : text)
    if (c == ',' || c == ';') c = ' ';
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!piece.empty()) pieces.push_back(std::move(piece));
      // The string may just have been moved from, and clearing it gives it a known state again.
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

// A missing control reads as empty text, which textCommand turns into removing the command.
std::string fieldText(const std::weak_ptr<TextField>& f) {
  auto field = f.lock();
  return field ? field->stringValue() : std::string();
}

void toggle(corvantis::OpenVPNConfiguration& c, const char* command, const std::weak_ptr<Button>& b) {
  if (isOn(b)) c.setCommand(command, {});
  else c.removeCommand(command);
}

void textCommand(corvantis::OpenVPNConfiguration& c, const char* command, const std::weak_ptr<TextField>& f) {
  const std::string value = fieldText(f);
  // An empty field means that the command is absent, not that it has an empty parameter. Other
  // text is stored as one parameter, unchecked.
  if (value.empty()) c.removeCommand(command);
  else c.setCommand(command, {value});
}

std::string yesNo(const std::weak_ptr<Button>& b) { return std::string(isOn(b) ? "true" : "false"); }

// The inverse of directionIndex on the loading side. Item 0, or no selection, gives no direction,
// and the command is then written without that parameter.
std::optional<std::string> direction(const std::weak_ptr<PopUpButton>& m) {
  const int index = selectedIndex(m);
  if (index == 1) return "0";
  if (index == 2) return "1";
  return std::nullopt;
}

// Empties a file field so that the later store step for it finds no file and removes both the
// command and the stored copy.
void clearURL(const std::weak_ptr<PathControl>& f) {
  if (auto p = f.lock()) p->setURL(std::nullopt);
}

// Keeps the first file that could not be written.
void note(std::optional<std::string>& failedFile, std::optional<std::string> failed) {
  if (failed && !failedFile) failedFile = std::move(failed);
}

}  // namespace

std::vector<std::string> OpenVPNEditor::nonEmptyStrings(const std::vector<std::string>& list) {
  std::vector<std::string> kept;
  for (const auto& s : list)
    if (!s.empty()) kept.push_back(s);
  return kept;
}

// What the checks read from the form, for the steps that build the configuration.
struct OpenVPNEditor::CheckedForm {
  std::string name, address, protocol;
  std::int64_t port = 0;
  bool useProxy = false;
  // The proxy type uses the menu's indexes: 0 and 1 are system proxies, 2 and 3 have a typed
  // address.
  int proxyType = -1;
};

void OpenVPNEditor::saveEditor(platform::Control*) {
  // Keeps the editor alive until the end, even if closing the window or a refresh drops the last
  // other reference to it.
  auto keep = shared_from_this();
  // 1.
  auto manager = connectionManager.lock();
  if (!manager) return;
  const auto form = checkForm(*manager);
  if (!form) return;

  std::string uid;
  // Stays empty for an existing connection, which tells writeConfiguration that there is no folder
  // to delete after a failure.
  std::filesystem::path madeFolder;
  const auto work = workingCopy(*manager, uid, madeFolder);
  if (!work) return;
  // 6.
  const auto oldName = newConnectionFlag ? std::nullopt : connection->openVPNConfiguration->displayName();
  // A failed save puts the folder of an existing connection back as it was.
  std::optional<FolderSnapshot> snapshot;
  // The snapshot has to be taken before the steps below, because storing and removing files
  // changes the folder at once, long before "config.conf" is written.
  if (!newConnectionFlag)
    if (const auto folder = work->parentDirectoryURL()) snapshot.emplace(*folder);

  corvantis::OpenVPNConfiguration& c = *work;
  // The steps carry on after a file has failed. The first failure is kept, and writeConfiguration
  // then undoes the whole save.
  std::optional<std::string> failedFile;
  saveGeneral(c, *form);
  note(failedFile, saveAuthentication(c));
  saveOptions(c);
  saveNetworking(c);
  saveDNS(c);
  saveProxy(c, *form);
  saveObfuscation(c, form->useProxy);
  // The advanced text is parsed after the controls have been written, and the scripts and
  // "startonopen" follow it, so for those the form overrides the text.
  saveAdvanced(c);
  note(failedFile, saveScripts(c));

  const auto target = writeConfiguration(work, failedFile, snapshot, madeFolder);
  if (!target) return;
  // 33.-34.
  if (newConnectionFlag) {
    // A new connection is announced to the manager only after its configuration is on disk, so a
    // failed save leaves no entry behind.
    manager->addConnection(uid, "openvpn", nullptr, -1);
  } else {
    const auto newName = target->displayName();
    // The menu items are refreshed only when the name has changed or when either name is missing.
    if (!oldName || !newName || *oldName != *newName) manager->refreshMenuItems(connection);
  }
  manager->refreshViews(true, true, false);
  editorWindow->close();
  if (auto parent = parentWindow.lock()) parent->endSheet(*editorWindow);
}

std::optional<OpenVPNEditor::CheckedForm> OpenVPNEditor::checkForm(VPNConnectionManager& manager) {
  // Shows the reason and returns the empty result in one step, so each check can end the method
  // with a single return.
  const auto refuse = [](const std::string& message) {
    showSaveAlert(message);
    return std::nullopt;
  };
  // The checks come first, in their order, so that a failed one leaves the connection untouched.
  const std::string name = fieldText(csNameField);
  if (name.empty()) return refuse(localizedString("You must enter a Name for the connection."));
  // Only a new connection is checked for a name already in use. An existing one would otherwise
  // collide with itself.
  if (newConnectionFlag && manager.connectionNameExists(name))
    return refuse(
        replaceAll(localizedString("The name '%s' is already in use. Please enter a new name."), "%s", name));
  const std::string address = fieldText(csAddressField);
  if (address.empty()) return refuse(localizedString("You must enter an address for the remote server."));
  static const std::vector<std::string> protocols = {"tcp-client", "udp", "tcp4-client", "udp4", "tcp6-client", "udp6"};
  std::string protocol = "udp";
  // A missing menu or item, or a tag outside the list, leaves the protocol at "udp".
  if (auto m = need(csProtocolMenu))
    if (auto* item = m->selectedItem(); item && item->tag >= 0 && item->tag < int(protocols.size()))
      protocol = protocols[item->tag];
  // Text that is not an integer, including an empty field, gives the default port and does not
  // refuse the save.
  const std::int64_t port = integerValue(fieldText(csPortField)).value_or(corvantis::OpenVPNConfiguration::defaultPort);
  {
    // A throwaway configuration tries the address by the same call that saveGeneral makes later.
    // If no servers come out of it, the save is refused before anything has changed.
    corvantis::OpenVPNConfiguration probe;
    probe.setServers(address, protocol, port);
    if (!probe.servers()) return refuse(localizedString("You must enter an address for the remote server."));
  }
  const bool useProxy = isOn(csUseProxyOption);
  const int proxyType = selectedIndex(csProxyTypeMenu);
  // Only types 2 and 3 use a typed address and port. The system proxy types save neither, so
  // nothing is demanded of them.
  if (useProxy && (proxyType == 2 || proxyType == 3)) {
    if (fieldText(csProxyAddressField).empty())
      return refuse(localizedString("You must enter an address for the proxy server."));
    if (fieldText(csProxyPortField).empty())
      return refuse(localizedString("You must enter a port for the proxy server."));
  }
  return CheckedForm{name, address, protocol, port, useProxy, proxyType};
}

// A new connection's copy is made in a new folder, an existing one's from its configuration.
std::shared_ptr<corvantis::OpenVPNConfiguration> OpenVPNEditor::workingCopy(VPNConnectionManager& manager,
                                                                           std::string& uid,
                                                                           std::filesystem::path& madeFolder) {
  // 5. The configuration is rebuilt in a copy; the connection's own object changes only once
  // every file is in place.
  std::shared_ptr<corvantis::OpenVPNConfiguration> work;
  if (newConnectionFlag) {
    // Free in the map and on disk, so that a stray folder never hands over its old keys.
    uid = manager.newImportUid();
    const std::filesystem::path folder = VPNConnectionManager::libraryFolder() / uid;
    std::error_code ec;
    // An error here is not looked at, because creating the connection's own folder next fails too
    // if its parent is missing.
    std::filesystem::create_directories(folder.parent_path(), ec);
    // create_directory returns false without an error when the folder already exists. That is
    // refused too, so the connection does not take over a folder it did not make.
    if (!std::filesystem::create_directory(folder, ec) || ec) {
      showSaveAlert(localizedString("The connection's folder could not be made."));
      return nullptr;
    }
    // Set only once the folder has really been created, so the clean-up after a failure cannot
    // delete one that was there before.
    madeFolder = folder;
    work = corvantis::OpenVPNConfiguration::fromSaveURL(folder / "config.conf");
  } else {
    // saveEditor reads the connection's configuration right after this, relying on the check made
    // here.
    if (!connection || !connection->openVPNConfiguration) return nullptr;
    work = corvantis::OpenVPNConfiguration::fromCopy(*connection->openVPNConfiguration);
  }
  return work;
}

void OpenVPNEditor::saveGeneral(corvantis::OpenVPNConfiguration& c, const CheckedForm& form) {
  // 7.-11.
  c.setMetaCommand("name", {form.name});
  c.setMetaCommand("autoreconnect", {yesNo(csAutoConnectOption)});
  c.setServers(form.address, form.protocol, form.port);
  {
    auto device = need(csDeviceMenu);
    c.setCommand("dev", {device ? device->titleOfSelectedItem() : std::string("tun")});
  }
  c.setMetaCommand("dhcp", {yesNo(csDHCPOption)});
  // The device must have been set above, since this asks the copy for its type. With "tun" the box
  // is locked on, and its value is not written.
  if (c.networkInterfaceType() == "tap") c.setMetaCommand("ipv6", {yesNo(csIPv6Option)});
  c.removeCommand("tun-ipv6");
  // Removed for every kind. Only kind 1 in saveAuthentication sets it again, so a switch to
  // another kind drops the old identity.
  c.removeMetaCommand("system-identity");
}

std::optional<std::string> OpenVPNEditor::saveAuthentication(corvantis::OpenVPNConfiguration& c) {
  std::optional<std::string> failedFile;
  // Stores one chosen file under the fixed name of its command and keeps the first failure. An
  // empty field removes the command instead.
  const auto store = [&](const std::string& command, const std::weak_ptr<PathControl>& field,
                         const std::optional<std::string>& dir = std::nullopt) {
    note(failedFile, storeReferencedFile(command, field, referencedFileName(command), dir, c));
  };
  // 12.-15.
  const int kind = selectedIndex(csCertTypeMenu);
  if (kind >= 0 && kind <= 3) c.setCommand("tls-client", {});
  switch (kind) {
    case 0: store("ca", csCAField); break;
    case 1:
      store("ca", csCAField3);
      // The identity replaces the certificate and key files. With both fields emptied, the store
      // calls for "cert" and "key" at the end remove those commands and their files.
      clearURL(csCertField);
      clearURL(csKeyField);
      if (selectedIndex(csSystemIdentityMethodMenu) == 0) {
        if (auto picker = need(csSystemIdentitySelectedView)) {
          picker->save(c);
          // An identity this host cannot find is still the user's choice.
          if (!picker->shownCertificate() && picker->unfoundIdentity)
            c.setMetaCommand("system-identity", *picker->unfoundIdentity);
        }
      } else if (std::string match = fieldText(csSystemIdentityIDField); !match.empty()) {
        // Text without a known prefix is taken as a subject: "CN=me" becomes "subject:CN=me",
        // while "issuer:X" stays as typed.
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
      const std::string providers = fieldText(csPkcs11ProvidersField);
      if (providers.empty()) {
        for (const char* command : {"pkcs11-providers", "pkcs11-id", "pkcs11-id-management"}) c.removeCommand(command);
      } else {
        c.setCommand("pkcs11-providers", c.parseLine(providers, true).value_or(std::vector<std::string>{}));
        // Only one of the two commands may remain, since loadPkcs11 does not show a name when
        // management is on.
        if (selectedIndex(csPkcs11RetrievalMenu) == 1) {
          c.setCommand("pkcs11-id-management", {});
          c.removeCommand("pkcs11-id");
        } else {
          c.removeCommand("pkcs11-id-management");
          textCommand(c, "pkcs11-id", csPkcs11NameField);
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
  // These two follow the switch because some kinds empty the fields there first.
  store("cert", csCertField);
  store("key", csKeyField);
  {
    const int extra = selectedIndex(csExtraAuthTypeMenu);
    // Menu items 1 to 3 stand for these words, shifted by one. Item 0 matches none of them, so all
    // three commands are removed.
    const char* const kinds[] = {"tls-auth", "tls-crypt", "tls-crypt-v2"};
    for (int i = 1; i <= 3; ++i) {
      if (i == extra) store(kinds[i - 1], csExtraAuthKeyField, i == 1 ? direction(csTlsDirMenu) : std::nullopt);
      else removeReferencedFile(kinds[i - 1], c);
    }
  }
  // The static key is stored only for its own kind. A leftover "secret" would make the connection
  // open as kind 4, because loadAuthenticationKind tests it first.
  if (kind == 4) store("secret", csSecretField, direction(csSecretDirMenu));
  else removeReferencedFile("secret", c);
  return failedFile;
}

void OpenVPNEditor::saveOptions(corvantis::OpenVPNConfiguration& c) {
  // 16.-23.
  textCommand(c, "ping", csPingField);
  textCommand(c, "ping-restart", csPingRestartField);
  toggle(c, "persist-tun", csPersistTunOption);
  toggle(c, "persist-key", csPersistKeyOption);
  toggle(c, "persist-local-ip", csPersistLocalIPOption);
  toggle(c, "persist-remote-ip", csPersistRemoteIPOption);
  toggle(c, "auth-user-pass", csAuthenticationOption);
  const int compression = selectedIndex(csCompressionMenu);
  {
    // Item 0 is a bare "compress", so the first word is only a filler that keeps the indexes in
    // step with the menu. Item 6 or no selection removes the command.
    const char* const words[] = {"", "lz4", "lz4-v2", "lzo", "stub", "stub-v2"};
    if (compression == 0) c.setCommand("compress", {});
    else if (compression >= 1 && compression <= 5) c.setCommand("compress", {words[compression]});
    else c.removeCommand("compress");
  }
  toggle(c, "nobind", csNoBindOption);
  toggle(c, "pull", csPullOption);
  if (isOn(csNsCertTypeServerOption)) c.setCommand("remote-cert-tls", {"server"});
  else c.removeCommand("remote-cert-tls");
  {
    const int compat = selectedIndex(csCompatibilityMenu);
    // The order mirrors loadOptions, where "2.5.0" is item 1. Item 0 removes the command, so its
    // empty word is not used.
    const char* const versions[] = {"", "2.5.0", "2.4.0", "2.3.0"};
    if (compat >= 1 && compat <= 3) c.setCommand("compat-mode", {versions[compat]});
    else c.removeCommand("compat-mode");
  }
}

void OpenVPNEditor::saveNetworking(corvantis::OpenVPNConfiguration& c) {
  // The rows below are added one at a time, so the old routes have to go first or each save would
  // repeat them.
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
      // Without a prefix cell the address goes in alone, if there is one.
      if (!prefix) {
        if (address) parameters.push_back(*address);
      } else {
        // A third cell implies a second, so the address can be read unchecked. An empty or
        // "default" prefix means a single host: "6", "2001:db8::1", "default" is written as
        // "2001:db8::1/128".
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
  textCommand(c, "route-gateway", csDefaultGatewayField);
  textCommand(c, "shaper", csShaperField);
  textCommand(c, "tun-mtu", csTunMTUField);
  textCommand(c, "fragment", csFragmentationField);
  textCommand(c, "inactive", csInactiveField);
}

void OpenVPNEditor::saveDNS(corvantis::OpenVPNConfiguration& c) {
  // 24.-26. DNS.
  {
    const int mode = selectedIndex(csDNSModeMenu);
    const char* const modes[] = {"automatic", "full", "split", "off"};
    // An index outside the list, such as no selection, falls back to "automatic".
    c.setDnsMode(std::string(modes[mode >= 0 && mode <= 3 ? mode : 0]));
    c.setDnsServers(ipAddresses(splitAtBlanks(fieldText(csDNSServersField))));
    c.setDnsDomains(splitAtBlanks(fieldText(csDNSDomainsField)));
    const bool ignore = isOn(csIgnoreServerDNSCheckbox);
    // Switching DNS off also refuses the server's DNS, whatever the checkbox says. loadNetworking
    // allows for this when it sets the box.
    c.setMetaCommand("usepeerdns", {std::string(ignore || mode == 3 ? "false" : "true")});
  }
}

void OpenVPNEditor::saveProxy(corvantis::OpenVPNConfiguration& c, const CheckedForm& form) {
  // 27. Proxy.
  if (!form.useProxy) {
    // Every branch leaves at most one of the three proxy entries, because loadProxy would show
    // only the first it finds and ignore the others.
    c.removeCommand("http-proxy");
    c.removeCommand("socks-proxy");
    c.removeMetaCommand("systemproxy");
  } else {
    const int auth = selectedIndex(csProxyAuthMenu);
    const std::string method = auth == 1 ? "auto" : auth == 2 ? "basic" : auth == 3 ? "ntlm" : "none";
    const std::string proxyAddress = fieldText(csProxyAddressField), proxyPort = fieldText(csProxyPortField);
    if (form.proxyType == 0 || form.proxyType == 1) {
      // For a system proxy only the type and method are saved, not the address the fields may
      // show.
      c.setMetaCommand("systemproxy", {std::string(form.proxyType == 0 ? "HTTP" : "SOCKS"), method});
      c.removeCommand("http-proxy");
      c.removeCommand("socks-proxy");
    } else {
      c.removeMetaCommand("systemproxy");
      if (form.proxyType == 2) {
        // "auto" takes the third place. Every other method goes fourth, behind "stdin", which is
        // where loadProxy looks for it: item 2 gives "host 8080 stdin basic".
        if (auth == 1) c.setCommand("http-proxy", {proxyAddress, proxyPort, "auto"});
        else c.setCommand("http-proxy", {proxyAddress, proxyPort, "stdin", method});
        c.removeCommand("socks-proxy");
      } else {
        // SOCKS knows only two cases here: automatic, written as "stdin", and none. The methods
        // "basic" and "ntlm" are saved like "none".
        if (method == "auto") c.setCommand("socks-proxy", {proxyAddress, proxyPort, "stdin"});
        else c.setCommand("socks-proxy", {proxyAddress, proxyPort});
        c.removeCommand("http-proxy");
      }
    }
  }
}

void OpenVPNEditor::saveObfuscation(corvantis::OpenVPNConfiguration& c, bool useProxy) {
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
        std::string key = fieldText(csObfuscationKeyField);
        // Splits at each comma and keeps empty parts: "a,,b" gives "a", an empty part and "b". An
        // empty field gives one empty part, so the entry is still written.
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
}

void OpenVPNEditor::saveAdvanced(corvantis::OpenVPNConfiguration& c) {
  const int compression = selectedIndex(csCompressionMenu);
  // 29. The advanced text replaces every command that has no control.
  c.removeCommand("dhcp-option");
  // The old entries must be removed before the text is parsed. Otherwise a line the user deleted
  // from the text would survive in the copy.
  c.removeUnknownCommands();
  c.removeUnknownMetaCommands();
  c.parse(csAdvancedCmdsField ? csAdvancedCmdsField->string() : std::string());
  // The text may bring back what the controls replaced.
  c.removeCommand("tun-ipv6");
  // "comp-lzo" is dropped only when one of the "compress" items was chosen. With item 6, a
  // "comp-lzo" given in the advanced text stays.
  if (compression >= 0 && compression <= 5) c.removeCommand("comp-lzo");
}

std::optional<std::string> OpenVPNEditor::saveScripts(corvantis::OpenVPNConfiguration& c) {
  std::optional<std::string> failedFile;
  // 30.-31.
  note(failedFile, storeScriptFile("preconnectscript", csBeforeConnectScriptField, c));
  note(failedFile, storeScriptFile("connectedscript", csConnectedScriptField, c));
  note(failedFile, storeScriptFile("disconnectedscript", csDisonnectedScriptField, c));
  // Written after the advanced text has been parsed, so the checkbox decides even if the text
  // contains the same entry.
  c.setMetaCommand("startonopen", {yesNo(csConnectOnOpenOption)});
  return failedFile;
}

// Puts the rebuilt commands into the connection's own configuration and writes it; a failure
// puts back the commands, the folder and a new connection's folder, and alerts.
std::shared_ptr<corvantis::OpenVPNConfiguration> OpenVPNEditor::writeConfiguration(
    const std::shared_ptr<corvantis::OpenVPNConfiguration>& work, const std::optional<std::string>& failedFile,
    std::optional<editor::FolderSnapshot>& snapshot, const std::filesystem::path& madeFolder) {
  // 32.
  std::shared_ptr<corvantis::OpenVPNConfiguration> target = work;
  // Filled only once the connection's own configuration is about to change, so it also tells the
  // failure branch whether there are commands to put back.
  std::shared_ptr<corvantis::OpenVPNConfiguration> before;
  // With a failed file the connection's own object is left alone, and the target is still the
  // working copy.
  if (!failedFile && !newConnectionFlag) {
    target = connection->openVPNConfiguration;
    before = corvantis::OpenVPNConfiguration::fromCopy(*target);
    // The commands are copied into the existing object and the pointer is not exchanged, so others
    // that hold the same configuration see the saved values too.
    target->commands = work->commands;
    target->metaCommands = work->metaCommands;
    target->multilineCommands = work->multilineCommands;
  }
  // The test stops at a failed file, so "config.conf" is not written when one of the files it
  // names could not be stored.
  if (failedFile || !target->save()) {
    const std::string file = failedFile.value_or("config.conf");
    if (before) {
      target->commands = before->commands;
      target->metaCommands = before->metaCommands;
      target->multilineCommands = before->multilineCommands;
    }
    // An existing connection has a snapshot to restore, a new one has a folder to delete. The
    // snapshot's links are still there because saveEditor owns it until it returns.
    if (snapshot) snapshot->restore();
    if (!madeFolder.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(madeFolder, ec);
    }
    showSaveAlert(
        replaceAll(localizedString("The file '%s' could not be written to the connection's folder."), "%s", file));
    // The empty result makes saveEditor return before it closes the window, so the form stays open
    // with what the user entered.
    return nullptr;
  }
  return target;
}

}  // namespace tamberlyn
