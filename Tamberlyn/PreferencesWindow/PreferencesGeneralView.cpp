/*
 * Builds the pane's controls in code, places them, and ties them to the user settings, the login
 * item and hooks of the application. Data runs two ways: updateControls copies stored values into
 * the controls when the pane is shown, and a control's action writes its new value out. The
 * minutes have a field and a stepper, kept equal by writing the stored number to both. Actions
 * that need the pane reach it through a weak pointer to self_.
 */
#include "Tamberlyn/PreferencesWindow/PreferencesGeneralView.hpp"

#include "Tamberlyn/PreferencesWindow/PreferencesApplication.hpp"
#include "Tamberlyn/Shell/ApplicationContext.hpp"
#include "Tamberlyn/Shell/UserSettings.hpp"
#include "platform/dispatch/DispatchTimer.hpp"
#include "platform/foundation/LocalizedString.hpp"
#include "platform/launch/LoginItem.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/NumberFormatter.hpp"
#include "platform/ui/Stepper.hpp"
#include "platform/ui/TextField.hpp"
#include "platform/ui/View.hpp"

#include <chrono>

namespace tamberlyn {

using platform::localizedString;
using platform::Rect;

namespace {

constexpr double kWidth = 720;
constexpr double kMaximumIdleMinutes = 999;

void setX(platform::View& view, double x)
{
    const Rect f = view.frame();
    view.setFrame({{x, f.y()}, f.size});
}

} // namespace

PreferencesGeneralView::PreferencesGeneralView() : self_(std::make_shared<PreferencesGeneralView*>(this))
{
    buildViews();
    // Needs every control to exist already. Called from a constructor, this runs this class's own
    // version even if a derived class overrides it.
    layOutControls();
}

// self_ is declared last, so it is destroyed first: the weak pointers in the actions expire before
// any control is released.
PreferencesGeneralView::~PreferencesGeneralView() = default;

void PreferencesGeneralView::buildViews()
{
    // The actions must not hold self_ strongly: the pointer would then outlive the pane and lead a
    // late action to a destroyed object.
    std::weak_ptr<PreferencesGeneralView*> weak = self_;
    // The window is 400 high on this pane; the toolbar takes its top.
    const double height = 400 - 52;
    view = std::make_shared<platform::View>(Rect{{0, 0}, {kWidth, height}});
    view->setAutoresizingMask(platform::Autoresizing::widthSizable | platform::Autoresizing::heightSizable);
    // The bottom margin takes up changes of height, so each control keeps its distance from the
    // top edge.
    auto top = [&](const std::shared_ptr<platform::View>& v) {
        v->setAutoresizingMask(platform::Autoresizing::minYMargin);
        view->addSubview(v);
    };

    loginItemCheckbox = platform::Button::checkboxWithTitle(localizedString("Open Tamberlyn when you log in"),
                                                            [weak](platform::Control& c) {
                                                                if (auto self = weak.lock())
                                                                    (**self).loginItemCheckboxChangedWithSender(static_cast<platform::Button&>(c));
                                                            });
    loginItemCheckbox->setFrame({{40, height - 60}, {400, 18}});
    top(loginItemCheckbox);

    // No bindings here: each control stores its setting before its action reads it back.
    idleTimeCheckbox = platform::Button::checkboxWithTitle(
        localizedString("Disconnect all connections after the computer has been idle for"), [weak](platform::Control& c) {
            auto self = weak.lock();
            if (!self) return;
            auto& box = static_cast<platform::Button&>(c);
            UserSettings::shared()->disconnectOnIdle.setWrappedValue(box.state() == platform::ControlState::on);
            (**self).idleDisconnectCheckboxChangedWithSender(box);
        });
    idleTimeCheckbox->setFrame({{40, height - 100}, {400, 18}});
    top(idleTimeCheckbox);

    // One action serves both the field and the stepper: c is whichever of them changed, and the
    // call at the end brings the other into line through the stored value.
    auto storeIdleTime = [weak](platform::Control& c) {
        auto self = weak.lock();
        if (!self) return;
        const long minutes = c.integerValue();
        // Clamped before the cast, because a negative number turned into an unsigned one would
        // become huge; -5 is stored as 0.
        UserSettings::shared()->idleTime.setWrappedValue(static_cast<std::uint64_t>(minutes < 0 ? 0 : minutes));
        (**self).idleTimeChangedWithSender();
    };
    idleTimeTextField = platform::TextField::textFieldWithString("10");
    auto formatter = std::make_shared<platform::NumberFormatter>();
    formatter->setMinimum(0);
    formatter->setMaximum(static_cast<long>(kMaximumIdleMinutes));
    idleTimeTextField->setFormatter(formatter);
    idleTimeTextField->setAlignment(platform::TextAlignment::right);
    // x is 0 here because layOutControls sets it once the check box's fitted width is known.
    idleTimeTextField->setFrame({{0, height - 102}, {44, 22}});
    idleTimeTextField->setAction(storeIdleTime);
    top(idleTimeTextField);

    idleTimeStepper = std::make_shared<platform::Stepper>(Rect{{0, height - 102}, {15, 22}});
    idleTimeStepper->setMinValue(0);
    idleTimeStepper->setMaxValue(static_cast<long>(kMaximumIdleMinutes));
    idleTimeStepper->setAction(storeIdleTime);
    top(idleTimeStepper);

    idleTimeLabel2 = platform::TextField::labelWithString(localizedString("minutes"));
    idleTimeLabel2->setFrame({{0, height - 100}, {80, 18}});
    top(idleTimeLabel2);

    checkforUpdatesCheckbox = platform::Button::checkboxWithTitle(
        localizedString("Check for updates automatically"), [](platform::Control& c) {
            // What the automatic check box stands for: the update framework's own key.
            UserSettings::shared()->automaticallyChecksForUpdates.setWrappedValue(
                static_cast<platform::Button&>(c).state() == platform::ControlState::on);
        });
    checkforUpdatesCheckbox->setFrame({{40, height - 140}, {300, 18}});
    top(checkforUpdatesCheckbox);

    checkForUpdatesButton = platform::Button::buttonWithTitle(localizedString("Check Now"), [weak](platform::Control&) {
        if (auto self = weak.lock()) (**self).checkForUpdateWithSender();
    });
    checkForUpdatesButton->setBezelStyle(platform::BezelStyle::rounded);
    checkForUpdatesButton->setFrame({{0, height - 145}, {100, 28}});
    top(checkForUpdatesButton);
}

// Widths depend on the localized titles, so each row is placed from left to right after fitting,
// with gaps of 5. If the idle check box at x 40 fits to a width of 380, the field goes to 425, the
// stepper to 425 + 44 + 5 = 474 and the label to 474 + 15 + 5 = 494. The order matters, as each
// step reads the frame set by the one before.
void PreferencesGeneralView::layOutControls()
{
    idleTimeCheckbox->sizeToFit();
    idleTimeLabel2->sizeToFit();
    setX(*idleTimeTextField, idleTimeCheckbox->frame().x() + idleTimeCheckbox->frame().width() + 5);
    setX(*idleTimeStepper, idleTimeTextField->frame().x() + idleTimeTextField->frame().width() + 5);
    setX(*idleTimeLabel2, idleTimeStepper->frame().x() + idleTimeStepper->frame().width() + 5);
    checkForUpdatesButton->sizeToFit();
    checkforUpdatesCheckbox->sizeToFit();
    const Rect box = checkforUpdatesCheckbox->frame();
    const Rect button = checkForUpdatesButton->frame();
    checkForUpdatesButton->setFrame({{box.x() + box.width() + 5, button.y()}, {button.width() + 16, button.height()}});
}

// Reads everything anew, so changes made outside the pane appear at its next showing. The field
// and stepper are enabled only while the idle disconnect is on.
void PreferencesGeneralView::updateControls()
{
    auto settings = UserSettings::shared();
    const bool idle = settings->disconnectOnIdle.wrappedValue();
    idleTimeTextField->setEnabled(idle);
    idleTimeStepper->setEnabled(idle);
    const long minutes = static_cast<long>(settings->idleTime.wrappedValue());
    idleTimeStepper->setIntegerValue(minutes);
    idleTimeTextField->setIntegerValue(minutes);
    // The system is asked here, not a stored setting. A status other than enabled leaves the box
    // off.
    const bool enabled = platform::LoginItem::mainApp().status() == platform::SMAppServiceStatus::enabled;
    loginItemCheckbox->setState(enabled ? platform::ControlState::on : platform::ControlState::off);
    // What bindings would show.
    idleTimeCheckbox->setState(idle ? platform::ControlState::on : platform::ControlState::off);
    checkforUpdatesCheckbox->setState(settings->automaticallyChecksForUpdates.wrappedValue() ? platform::ControlState::on
                                                                                             : platform::ControlState::off);
}

void PreferencesGeneralView::loginItemCheckboxChangedWithSender(platform::Button& sender)
{
    // A failure shows at the next showing, when the box reads the real state.
    const auto item = platform::LoginItem::mainApp();
    if (sender.state() == platform::ControlState::on) item.registerItem();
    else item.unregisterItem();
}

// Applies the new state at once: the minutes controls follow the box, and the application is told
// if its hook is set. The setting is not stored here; the check box's action has done that before
// the call.
void PreferencesGeneralView::idleDisconnectChanged(platform::Button& checkbox)
{
    const bool on = checkbox.state() == platform::ControlState::on;
    idleTimeTextField->setEnabled(on);
    idleTimeStepper->setEnabled(on);
    if (auto app = preferencesApplication(); app.setIdleDisconnect) app.setIdleDisconnect(on);
}

// Shows the stored number and not the one entered, so a clamped entry is corrected in both
// controls.
void PreferencesGeneralView::idleTimeChangedWithSender()
{
    const long minutes = static_cast<long>(UserSettings::shared()->idleTime.wrappedValue());
    idleTimeStepper->setIntegerValue(minutes);
    idleTimeTextField->setIntegerValue(minutes);
}

// Does nothing when there is no current context or its update function is not set.
void PreferencesGeneralView::checkForUpdateWithSender()
{
    auto context = ApplicationContext::current();
    if (context && context->checkForUpdates) context->checkForUpdates();
}

} // namespace tamberlyn
