// One import of connections from a VPN server, as far as the web login window hands it its
// results: a WatchGuard SAML result, the URL of a profile to download, a profile the page
// delivered, or the failure. The import itself (sheet, downloads, the profile's import) is not
// built yet: these do nothing until it is.
#pragma once

#include "Tamberlyn/WebAuth/Requester/WebAuthenticationDelegate.hpp"

#include "platform/foundation/PropertyList.hpp"

#include <optional>
#include <string>

namespace tamberlyn {

class ImportFromServer : public WebAuthenticationDelegate {
public:
    // An import keeps no log.
    void addLogEntry(VPNGUIConnection::LogLevel, const std::string&) override {}
    std::string name() const override { return "Import"; }
    // Ends the running import; the reason is not used.
    void webAuthenticationFailed(const std::string&) override {}

    // The WatchGuard result URL as text ("result", "user" and "token" in its query).
    virtual void processWatchguardSAMLResponse(const std::string&) {}
    // Fetches the profile at the URL (text) and imports it.
    virtual void downloadProfile(const std::string&) {}
    // Imports the profile; `asText` for a profile taken out of a downloaded archive.
    virtual void completeImport(const platform::Data&, bool) {}
    // Shows the failure (without a message, the importer's default text) and ends the import.
    virtual void importFailed(const std::optional<std::string>&) {}
};

} // namespace tamberlyn
