// The About pane of the settings window: the version line, the about text and the help
// button. Filled once, when it is made. Main thread only.
#pragma once

#include <memory>
#include <string>

namespace platform {
class Button;
class TextField;
class TextView;
class View;
class Window;
} // namespace platform

namespace tamberlyn {

class PreferencesAboutView {
public:
    // The version line before it is filled: the short version, then the build.
    static constexpr const char* versionFormat = "Tamberlyn %s (build %s)";
    // The Info.plist key of the support page's address.
    static constexpr const char* supportURLKey = "TamberlynSupportURL";

    explicit PreferencesAboutView(std::weak_ptr<platform::Window> parentWindow);
    virtual ~PreferencesAboutView();
    PreferencesAboutView(const PreferencesAboutView&) = delete;
    PreferencesAboutView& operator=(const PreferencesAboutView&) = delete;

    virtual void setUpContents();
    void showHelpWithSender();

    std::shared_ptr<platform::View> view;
    std::shared_ptr<platform::TextField> versionNumberField;
    std::shared_ptr<platform::TextView> aboutText;
    std::weak_ptr<platform::Window> parentWindow;
    std::shared_ptr<platform::Button> helpButton;

private:
    void buildViews();
    std::shared_ptr<PreferencesAboutView*> self_;
};

} // namespace tamberlyn
