// The General pane of the settings window: open at login, the idle disconnect and its
// minutes, and the update checks. It keeps no state: the controls show the user settings, the
// login item and the application delegate's idle timer. Main thread only.
#pragma once

#include <memory>

namespace platform {
class Button;
class Stepper;
class TextField;
class View;
} // namespace platform

namespace tamberlyn {

class PreferencesGeneralView {
public:
    PreferencesGeneralView();
    virtual ~PreferencesGeneralView();
    PreferencesGeneralView(const PreferencesGeneralView&) = delete;
    PreferencesGeneralView& operator=(const PreferencesGeneralView&) = delete;

    virtual void layOutControls();
    virtual void updateControls();
    virtual void idleDisconnectChanged(platform::Button& checkbox);

    void loginItemCheckboxChangedWithSender(platform::Button& sender);
    void idleDisconnectCheckboxChangedWithSender(platform::Button& sender) { idleDisconnectChanged(sender); }
    void idleTimeChangedWithSender();
    void betaUpdatesChangedWithSender() {}
    void checkForUpdateWithSender();

    // Outlets.
    std::shared_ptr<platform::View> view;
    std::shared_ptr<platform::Button> loginItemCheckbox;
    std::shared_ptr<platform::TextField> idleTimeTextField;
    std::shared_ptr<platform::Stepper> idleTimeStepper;
    std::shared_ptr<platform::Button> idleTimeCheckbox;
    std::shared_ptr<platform::TextField> idleTimeLabel2;
    std::shared_ptr<platform::Button> checkforUpdatesCheckbox;
    std::shared_ptr<platform::Button> checkForUpdatesButton;

private:
    void buildViews();
    // What the views' actions hold on to, so that a control outliving the pane does nothing.
    std::shared_ptr<PreferencesGeneralView*> self_;
};

} // namespace tamberlyn
