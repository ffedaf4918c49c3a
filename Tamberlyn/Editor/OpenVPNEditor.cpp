// The editor's lifetime, and the conversions between the form's text and the configuration's
// values that both loading and saving use.
#include "Tamberlyn/Editor/OpenVPNEditor.hpp"

#include <algorithm>

#include "CorvantisCore/IP/IPAddress.hpp"
#include "Tamberlyn/Editor/KeychainCertificateView.hpp"
#include "Tamberlyn/Editor/WarningIconView.hpp"
#include "Tamberlyn/OpenVPN/OpenVPNGUIConnection.hpp"
#include "Tamberlyn/OpenVPN/PKCS11ID.hpp"
#include "platform/ui/Box.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/PathControl.hpp"
#include "platform/ui/PopUpButton.hpp"
#include "platform/ui/TabView.hpp"
#include "platform/ui/TableView.hpp"
#include "platform/ui/TextField.hpp"
#include "platform/ui/TextView.hpp"
#include "platform/ui/Window.hpp"

namespace tamberlyn {



namespace {

// Converts address lists to text and back, tests text against a list of prefixes, and makes an
// editor ready for use. The address conversions keep the order of their input, but reading text
// drops what is not an address, so a round trip from text can lose entries. The prefix test
// compares from the first character: "tls" does not start with "tls-auth".
bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

// --- lifecycle ----------------------------------------------------------------------------------

OpenVPNEditor::OpenVPNEditor() = default;
OpenVPNEditor::~OpenVPNEditor() = default;

// A shared_ptr owns the editor before its window is built, because shared_from_this() throws on an
// object that has no such owner.
std::shared_ptr<OpenVPNEditor> OpenVPNEditor::create() {
  auto editor = std::make_shared<OpenVPNEditor>();
  editor->loadEditorWindow();
  return editor;
}

// --- helpers ------------------------------------------------------------------------------------

std::vector<std::string> ipAddressStrings(const std::vector<corvantis::IPAddress>& addresses) {
  std::vector<std::string> texts;
  for (const auto& a : addresses) texts.push_back(a.description());
  return texts;
}

// An entry that fromString() rejects is left out without notice, so a caller that must detect bad
// input has to compare the two sizes.
std::vector<corvantis::IPAddress> ipAddresses(const std::vector<std::string>& from) {
  std::vector<corvantis::IPAddress> addresses;
  for (const auto& text : from)
    if (auto a = corvantis::IPAddress::fromString(text)) addresses.push_back(*a);
  return addresses;
}

// An empty list gives false, while an empty prefix in the list matches any text.
bool hasAnyPrefix(const std::string& text, const std::vector<std::string>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return startsWith(text, p); });
}

}  // namespace tamberlyn
