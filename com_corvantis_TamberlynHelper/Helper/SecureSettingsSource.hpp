#pragma once

// The two secure switches as the OpenVPN start reads them. The helper's secure settings
// implement this; the start holds no copy, so every read asks again.

namespace tamberlyn::helper {

class SecureSettingsSource {
public:
    virtual ~SecureSettingsSource() = default;
    virtual bool allowUnsafeCommands() const = 0;
    virtual bool allowOpenVPNScripts() const = 0;
};

} // namespace tamberlyn::helper
