/*
 * Shows and changes the advanced settings, which live in two places. The switch for unsafe
 * commands is kept by the helper and is read and written over IPC, while the driver and the
 * OpenVPN version go straight to the user settings. The constructor obtains the authorization,
 * builds the controls and lays them out; the stored values appear only once updateControls has
 * run. Popup choices are told apart by index, so the order of the items, updateControls and the
 * change handlers must agree.
 */
#include "Tamberlyn/PreferencesWindow/PreferencesAdvancedView.hpp"

#include "CorvantisCore/Core/DispatchHelpers.hpp"
#include "CorvantisCore/Sockets/TamberlynIPCConnection.hpp"
#include "Tamberlyn/PreferencesWindow/PreferencesApplication.hpp"
#include "Tamberlyn/Shell/ApplicationContext.hpp"
#include "Tamberlyn/Shell/UserSettings.hpp"
#include "Tamberlyn/Windows/TamberlynUI.hpp"
#include "com_corvantis_TamberlynHelper/Shared/TamberlynAuthorization.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/LocalizedString.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/PopUpButton.hpp"
#include "platform/ui/TextField.hpp"
#include "platform/ui/View.hpp"
#include "platform/ui/Window.hpp"

namespace tamberlyn {

using platform::localizedString;
using platform::PropertyList;
using platform::Rect;

namespace {

constexpr double kWidth = 720;

// Null without an application context or without a channel in it; the callers then read a setting
// as off and report a write as failed.
std::shared_ptr<corvantis::TamberlynIPCConnection> helperChannel()
{
    auto context = ApplicationContext::current();
    return context ? context->tamberlynIPC : nullptr;
}

// No reply, a missing status, a status that is no text and any text but exactly "OK" all count as
// failure.
bool statusIsOK(const std::optional<corvantis::IPCDictionary>& reply)
{
    if (!reply) return false;
    auto status = reply->find("status");
    return status != reply->end() && status->second.asString() && *status->second.asString() == "OK";
}

} // namespace

// The pane is built even if no authorization was given; setSecureGlobalSetting then returns false.
// layOutControls is virtual, but from here this class's version runs.
PreferencesAdvancedView::PreferencesAdvancedView(std::weak_ptr<platform::Window> parent)
    : parentWindow(std::move(parent)), self_(std::make_shared<PreferencesAdvancedView*>(this))
{
    helperAuthorization = helper::TamberlynAuthorization::fromExternalForm(std::nullopt);
    buildViews();
    layOutControls();
}

PreferencesAdvancedView::~PreferencesAdvancedView() = default;

void PreferencesAdvancedView::buildViews()
{
    std::weak_ptr<PreferencesAdvancedView*> weak = self_;
    // Turns a member function into a control's action. The action holds a weak pointer to the
    // pane, so a control that outlives the pane does nothing.
    auto act = [weak](void (PreferencesAdvancedView::*member)()) {
        return [weak, member](platform::Control&) {
            if (auto self = weak.lock()) ((**self).*member)();
        };
    };
    const double height = 450 - 52;
    view = std::make_shared<platform::View>(Rect{{0, 0}, {kWidth, height}});
    view->setAutoresizingMask(platform::Autoresizing::widthSizable | platform::Autoresizing::heightSizable);
    // The flexible margin below keeps these controls at their distance from the top edge when the
    // pane grows.
    auto top = [&](const std::shared_ptr<platform::View>& v) {
        v->setAutoresizingMask(platform::Autoresizing::minYMargin);
        view->addSubview(v);
    };

    allowUnsafeCommandsCheckbox = platform::Button::checkboxWithTitle(
        localizedString("Allow unsafe OpenVPN commands to be used"),
        act(&PreferencesAdvancedView::allowUnsafeCommandsChangedWithSender));
    allowUnsafeCommandsCheckbox->setFrame({{40, height - 60}, {400, 18}});
    top(allowUnsafeCommandsCheckbox);

    // Makes one label with its popup and stores both in the members passed by reference. The
    // popup's x of 0 is provisional until layOutControls. The action is set after the first item
    // is selected, so building the list cannot run it.
    auto pair = [&](std::shared_ptr<platform::TextField>& label, std::shared_ptr<platform::PopUpButton>& popup,
                    const char* text, double y, const std::vector<std::string>& items,
                    void (PreferencesAdvancedView::*action)()) {
        label = platform::TextField::labelWithString(localizedString(text));
        label->setFrame({{40, y + 3}, {200, 18}});
        top(label);
        popup = std::make_shared<platform::PopUpButton>(Rect{{0, y}, {220, 25}});
        // An empty title is a placeholder and is not looked up as a localized string.
        for (const auto& item : items) popup->addItemWithTitle(item.empty() ? std::string() : localizedString(item));
        popup->selectItemAtIndex(0);
        popup->setAction(act(action));
        top(popup);
    };
    // Index 1 of the driver list and of the import list stands for nothing that can be chosen.
    pair(tapDriverLabel, tapDriverPopup, "TAP driver:", height - 110, {"Automatic", "", "Virtual Ethernet", "Fake Ethernet"},
         &PreferencesAdvancedView::tapDriverChangedWithSender);
    // Hidden, not removed: Virtual Ethernet must stay at index 2 and Fake Ethernet at 3, the
    // numbers used by updateControls and tapDriverChangedWithSender.
    tapDriverPopup->itemAtIndex(1)->hidden = true;
    pair(openvpnVersionLabel, openvpnVersionPopup, "OpenVPN version:", height - 150, {"Automatic", "OpenVPN 2.6"},
         &PreferencesAdvancedView::openvpnVersionChangedWithSender);
    pair(importFromLabel, importFromPopUp, "Import connections:", height - 190, {"Choose an application…", "", "Tunnelblick"},
         &PreferencesAdvancedView::importFromApplicationMenuChangedWithSender);
    importFromPopUp->itemAtIndex(1)->enabled = false;
}

// Puts each popup 5 to the right of its label's fitted text, since a translated label can have
// another width. A label at x 40 that is 90 wide puts its popup at 135.
void PreferencesAdvancedView::layOutControls()
{
    for (const auto& [label, popup] : {std::pair{tapDriverLabel, tapDriverPopup}, std::pair{openvpnVersionLabel, openvpnVersionPopup},
                                       std::pair{importFromLabel, importFromPopUp}}) {
        label->sizeToFit();
        const Rect l = label->frame();
        const Rect p = popup->frame();
        popup->setFrame({{l.x() + l.width() + 5, p.y()}, p.size});
    }
}

// Asks the helper and waits for the answer. False means either off or that the question failed;
// callers cannot tell the two apart.
bool PreferencesAdvancedView::getSecureGlobalSetting(const std::string& name)
{
    auto channel = helperChannel();
    if (!channel) return false;
    auto reply = channel->send("getSecureGlobalSetting", corvantis::IPCDictionary{{"setting", PropertyList(name)}}, true,
                               helperReplyLimit.count());
    if (!statusIsOK(reply)) return false;
    // The helper answers an integer; an answer without one reads as off.
    auto setting = reply->find("setting");
    if (setting == reply->end()) return false;
    if (auto number = setting->second.asInt64()) return *number != 0;
    // A boolean in place of the integer is accepted as well; a value of another type reads as off.
    return setting->second.asBool().value_or(false);
}

// Returns true only when the helper has confirmed the change. Without a channel or an
// authorization, or with an empty external form, nothing is sent.
bool PreferencesAdvancedView::setSecureGlobalSetting(const std::string& name, bool value)
{
    auto channel = helperChannel();
    if (!channel || !helperAuthorization) return false;
    // A bearer token: never logged.
    const std::string form = helperAuthorization->externalFormText();
    if (form.empty()) return false;
    auto reply = channel->send("setSecureGlobalSetting",
                               corvantis::IPCDictionary{{"setting", PropertyList(name)},
                                                        {"value", PropertyList(std::int64_t{value ? 1 : 0})},
                                                        {"authorization", PropertyList(form)}},
                               true, helperReplyLimit.count());
    return statusIsOK(reply);
}

// Can hold up the caller for as long as helperReplyLimit, as the switch is read from the helper on
// each call. If that fails the box shows off.
void PreferencesAdvancedView::updateControls()
{
    allowUnsafeCommandsCheckbox->setState(getSecureGlobalSetting(allowUnsafeCommandsKey) ? platform::ControlState::on
                                                                                         : platform::ControlState::off);
    auto settings = UserSettings::shared();
    // A stored value that is not recognised selects item 0, Automatic, in either list; the setting
    // itself is left alone.
    openvpnVersionPopup->selectItemAtIndex(settings->openVPNVer.wrappedValue() == "2.6" ? 1 : 0);
    const std::string driver = settings->tapDriver.wrappedValue();
    tapDriverPopup->selectItemAtIndex(driver == "virtualethernet" ? 2 : driver == "fakeethernet" ? 3 : 0);
}

// The direction of the change comes from the helper's present value, not from the state of the
// box, which may be stale. Afterwards the box is set to what was really reached.
void PreferencesAdvancedView::allowUnsafeCommandsChangedWithSender()
{
    auto box = allowUnsafeCommandsCheckbox;
    auto show = [&](bool on) { box->setState(on ? platform::ControlState::on : platform::ControlState::off); };
    if (!getSecureGlobalSetting(allowUnsafeCommandsKey)) {
        // Starts as the Cancel answer, so nothing is enabled unless the alert returns another one.
        auto response = TamberlynUI::AlertResponse::firstButton;
        // The call waits until the alert is answered, which is why the block may write to a local
        // variable.
        corvantis::syncOnMain([&] {
            response = TamberlynUI::showAlert(
                           localizedString("Enable unsafe OpenVPN commands?"),
                           localizedString("Allowing unsafe OpenVPN commands can allow an attacker with access to your "
                                           "computer to gain full Administrator (root) permissions. This would allow an "
                                           "attacker full access to your computer. Are you sure you wish to enable unsafe "
                                           "OpenVPN commands? You will need to enter an Administrator's username and "
                                           "password to enable this option."),
                           localizedString("Cancel"), localizedString("Enable"))
                           .first;
        });
        if (response == TamberlynUI::AlertResponse::firstButton) show(false);
        else show(setSecureGlobalSetting(allowUnsafeCommandsKey, true));
    } else {
        // The result is inverted: a successful write gives true and shows off, a failed one gives
        // false and leaves the box on.
        show(!setSecureGlobalSetting(allowUnsafeCommandsKey, false));
    }
    // The delayed block takes the window weakly and does not touch the pane, so either may be gone
    // when it runs half a second later.
    std::weak_ptr<platform::Window> parent = parentWindow;
    platform::DispatchQueue::main()->asyncAfter(std::chrono::milliseconds(500), [parent] {
        platform::Application::shared().activateIgnoringOtherApps(true);
        if (auto window = parent.lock()) window->orderFrontRegardless();
    });
}

// Any index but 2 and 3, no selection included, stores "automatic". The other two words must match
// those compared in updateControls.
void PreferencesAdvancedView::tapDriverChangedWithSender()
{
    const int index = tapDriverPopup->indexOfSelectedItem();
    UserSettings::shared()->tapDriver.setWrappedValue(index == 3 ? "fakeethernet" : index == 2 ? "virtualethernet" : "automatic");
}

// updateControls compares with "2.6" alone, so any other stored word shows as Automatic.
void PreferencesAdvancedView::openvpnVersionChangedWithSender()
{
    UserSettings::shared()->openVPNVer.setWrappedValue(openvpnVersionPopup->indexOfSelectedItem() == 1 ? "2.6" : "Automatic");
}

void PreferencesAdvancedView::importFromApplicationMenuChangedWithSender()
{
    // Index 2 is Tunnelblick, behind the title and the disabled placeholder. The import itself is
    // a hook of the application and may be unset.
    if (importFromPopUp->indexOfSelectedItem() == 2) {
        auto app = preferencesApplication();
        if (app.importTunnelblickConnections) app.importTunnelblickConnections();
    }
    // Item 0 is the list's title: the list works as a menu.
    importFromPopUp->selectItemAtIndex(0);
}

} // namespace tamberlyn
