// The Advanced pane of the settings window: unsafe OpenVPN commands (a secure setting the
// helper keeps, changed with an administrator's authorization asked for once, when the pane is
// made), the TAP driver, the OpenVPN version and the import from Tunnelblick. Main thread only.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace platform {
class Button;
class PopUpButton;
class TextField;
class View;
class Window;
} // namespace platform

namespace tamberlyn {

namespace helper {
class TamberlynAuthorization;
}

class PreferencesAdvancedView {
public:
    // How long a command to the helper waits for its reply; no reply counts as a failure.
    static constexpr std::chrono::seconds helperReplyLimit{30};
    static constexpr const char* allowUnsafeCommandsKey = "AllowUnsafeCommands";

    explicit PreferencesAdvancedView(std::weak_ptr<platform::Window> parentWindow);
    virtual ~PreferencesAdvancedView();
    PreferencesAdvancedView(const PreferencesAdvancedView&) = delete;
    PreferencesAdvancedView& operator=(const PreferencesAdvancedView&) = delete;

    virtual void layOutControls();
    virtual void updateControls();
    virtual bool setSecureGlobalSetting(const std::string& name, bool value);
    bool getSecureGlobalSetting(const std::string& name);

    void allowUnsafeCommandsChangedWithSender();
    void tapDriverChangedWithSender();
    void openvpnVersionChangedWithSender();
    void importFromApplicationMenuChangedWithSender();

    std::shared_ptr<platform::View> view;
    std::shared_ptr<platform::Button> allowUnsafeCommandsCheckbox;
    std::weak_ptr<platform::Window> parentWindow;
    // Empty when the authorization was refused or could not be asked for.
    std::unique_ptr<helper::TamberlynAuthorization> helperAuthorization;
    std::shared_ptr<platform::PopUpButton> tapDriverPopup;
    std::shared_ptr<platform::TextField> tapDriverLabel;
    std::shared_ptr<platform::PopUpButton> openvpnVersionPopup;
    std::shared_ptr<platform::TextField> openvpnVersionLabel;
    std::shared_ptr<platform::PopUpButton> importFromPopUp;
    std::shared_ptr<platform::TextField> importFromLabel;

private:
    void buildViews();
    std::shared_ptr<PreferencesAdvancedView*> self_;
};

} // namespace tamberlyn
