// The WatchGuard firewall's logon-status reply: an XML document whose root "resp" carries
// "saml_enabled" and "saml_idp_name" (the first of each counts).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tamberlyn {

struct WatchguardLogonStatus {
    // The texts; nothing when the element is missing or has no text.
    std::optional<std::string> samlEnabled;
    std::optional<std::string> samlIDPName;

    // Nothing when the body is no XML or its root is not "resp".
    static std::optional<WatchguardLogonStatus> parse(std::span<const std::uint8_t> body);
    // SAML is on: exactly "1", with an identity-provider name.
    bool enabled() const { return samlEnabled == "1" && samlIDPName && !samlIDPName->empty(); }
};

} // namespace tamberlyn
