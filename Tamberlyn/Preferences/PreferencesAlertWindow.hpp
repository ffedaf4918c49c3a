// The small alert of the preferences panes: the application's image, a bold title, a wrapped
// message, an optional checkbox and one or two buttons, shown as a sheet on the preferences
// window and sized to its message. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {
class Button;
class Window;
} // namespace platform

namespace tamberlyn {

enum class PreferencesAlertWindowButton { first, second };

struct PreferencesAlertWindowResult {
    PreferencesAlertWindowButton button = PreferencesAlertWindowButton::first;
    // Absent when the alert had no checkbox.
    std::optional<bool> checkboxSelected;
};

class PreferencesAlertWindow {
public:
    using Callback = std::function<void(const PreferencesAlertWindowResult&)>;

    explicit PreferencesAlertWindow(std::weak_ptr<platform::Window> parentWindow);
    ~PreferencesAlertWindow();
    PreferencesAlertWindow(const PreferencesAlertWindow&) = delete;
    PreferencesAlertWindow& operator=(const PreferencesAlertWindow&) = delete;

    // Builds the window and begins it as a sheet on the parent; returns at once. No first
    // title gives "OK", no second title a single button, no checkbox title no checkbox.
    void show(const std::string& title, const std::string& message, const std::optional<std::string>& firstButton,
              const std::optional<std::string>& secondButton, const std::optional<std::string>& checkbox,
              bool checkboxOn, bool checkboxEnabled, Callback callback);

    // The buttons' actions: the callback hears the answer while the sheet is still up, then the
    // sheet goes.
    void firstButtonAction();
    void secondButtonAction();

    // Takes the sheet down and forgets the window, the checkbox and the callback.
    void close();

    std::shared_ptr<platform::Window> window;
    std::weak_ptr<platform::Window> parentWindow;
    std::shared_ptr<platform::Button> checkboxControl;
    Callback callback;

private:
    void answer(PreferencesAlertWindowButton button);

    // What the buttons hold on to, so that a button outliving this object does nothing.
    std::shared_ptr<PreferencesAlertWindow*> self_;
};

} // namespace tamberlyn
