// What the WatchGuard import reads from the firewall: the status reply, the sign-in result page's
// URL, and the configuration text made from the client archive's members.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlyn {

struct WatchguardStatus {
    bool samlEnabled = false;
    std::optional<std::string> idpName;
};

// Nothing when the body is not an XML document whose root is "resp".
std::optional<WatchguardStatus> readWatchguardStatus(std::string_view body);

struct WatchguardSignIn {
    std::string user;
    std::string token;
};

// The success page's URL as the web window hands it over. Only "https" on the sign-in host at
// "/sslvpn_success.shtml" counts: another frame could post a result naming a host of its own,
// which would then receive the token. Nothing for a failed sign-in.
std::optional<WatchguardSignIn> readWatchguardSAMLResult(const std::string& url, const std::string& signInHost);

// "https://<host>/?action=sslvpn_download&filename=client.wgssl&fw_password=..&fw_username=<idp>\<user>".
std::string watchguardDownloadURL(const std::string& host, const std::string& idpName, const WatchguardSignIn& signIn);

// The configuration text of "client.ovpn" with the members it names inline and the WatchGuard
// marks; nothing without a "client.ovpn" with data that parses.
std::optional<std::string> watchguardConfigurationText(const std::map<std::string, std::string>& members,
                                                       const std::string& host);

} // namespace tamberlyn
