// The delegate's services once the application runs: the rows that follow the connection
// counts, the state images, the helper-lost alert, the inactivity check, the quit
// confirmation and the answers to the software-update framework.

#include "Tamberlyn/App/LaunchParts.hpp"
#include "Tamberlyn/Shell/Notifications.hpp"
#include "Tamberlyn/Shell/UserSettings.hpp"
#include "Tamberlyn/StatusMenu/TamberlynMenuItem.hpp"
#include "Tamberlyn/Windows/DetailsWindowController.hpp"
#include "Tamberlyn/Windows/TamberlynUI.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/LocalizedString.hpp"
#include "platform/notifications/UserNotificationCenter.hpp"
#include "platform/ui/Application.hpp"
#include "platform/update/Updater.hpp"

#include <limits>

namespace tamberlyn {

using platform::localizedString;

namespace {

// Minutes as seconds, saturating where the product leaves 64 bits.
std::uint64_t idleSeconds(std::uint64_t minutes)
{
    constexpr auto most = std::numeric_limits<std::uint64_t>::max();
    // Dividing first keeps the multiplication from being reached when it would wrap. The largest
    // count that still fits is 307445734561825860 minutes; one more would wrap round to 44
    // seconds, turning a huge limit into a tiny one.
    return minutes > most / 60 ? most : minutes * 60;
}

} // namespace

// Posts the row changes to the main queue, so a caller on another thread does not touch menu items
// itself. The block holds the delegate weakly and does nothing if it is gone by then. The active
// count is fixed at the call, while the total is read when the block runs.
void TamberlynAppDelegate::refreshActiveConnectionsMenuItem(std::int64_t activeCount)
{
    std::weak_ptr<TamberlynAppDelegate> weak = shared();
    platform::DispatchQueue::main()->async([weak, activeCount] {
        auto app = weak.lock();
        if (!app) return;
        if (auto row = app->activeConnectionsMenuItem) {
            row->titleField()->setStringValue(activeCount == 1
                                                ? localizedString("1 Active Connection")
                                                : platform::format(localizedString("%d Active Connections"), activeCount));
            // Comes after the new text is set, because the width has to follow the title now
            // shown.
            row->updateMinimumWidth();
        }
        if (auto separator = app->connectionSeparatorMenuitem) {
            std::int64_t total = 0;
            if (app->vpnConnectionManager) total = static_cast<std::int64_t>(app->vpnConnectionManager->snapshot().size());
            // The separator shows when some connections are not active: 2 active of 3 shows it, 3
            // of 3 hides it. Without a manager the total stays 0, so a count of 0 hides it too.
            separator->setVisible(activeCount != total);
            if (auto menu = separator->superMenu.lock()) menu->updateLayout(*separator);
        }
    });
}

void TamberlynAppDelegate::updateDetailsMenu(std::int64_t count)
{
    if (detailsMenuItem) detailsMenuItem->setEnabled(count != 0);
}

void TamberlynAppDelegate::refreshDetailsWindow()
{
    if (!detailsWindow) return;
    // A missing manager counts as having no connections, and either case closes the window instead
    // of leaving stale details on screen.
    if (!vpnConnectionManager || vpnConnectionManager->snapshot().empty())
        detailsWindow->close();
    else
        detailsWindow->updateDetails(nullptr);
}

std::shared_ptr<platform::Image> TamberlynAppDelegate::menuIcon(const VPNGUIConnection& connection) const
{
    // The starting value serves every state the switch does not name, so anything other than
    // connected or disconnected gets the connecting image.
    const char* name = "menu_connecting";
    switch (connection.stateWithReason().state) {
        case VPNGUIConnection::State::connected: name = "menu_connected"; break;
        case VPNGUIConnection::State::disconnected: name = "menu_disconnected"; break;
        default: break;
    }
    // A missing image gives no icon rather than a failure.
    auto found = inMenuIcons.find(name);
    return found == inMenuIcons.end() ? nullptr : found->second;
}

void TamberlynAppDelegate::clientDisconnectedAlert()
{
    TamberlynUI::showAlert(localizedString("Tamberlyn Helper Connection Lost"),
                           localizedString("Tamberlyn's connection to its helper tool was severed and so it must now "
                                           "quit. Please reopen Tamberlyn to try again."),
                           localizedString("Quit"));
    // The alert's answer is not looked at, since its one button is Quit and the application ends
    // either way.
    terminate();
}

// Disconnects everything once the system has been idle for the configured number of minutes. A
// setting of 10 gives a limit of 600 seconds: an idle time of 599 returns early, 600 goes on to
// disconnect.
void TamberlynAppDelegate::idleTimerUpdate()
{
    const std::uint64_t limit = idleSeconds(UserSettings::shared()->idleTime.wrappedValue());
    // Zero turns the check off; without this return, any idle time would meet the limit.
    if (limit == 0) return;
    // With no idle source the time reads as 0, which is below any limit that gets this far, so
    // nothing is disconnected.
    const std::uint64_t idle = launchParts && launchParts->systemIdleTime ? launchParts->systemIdleTime() : 0;
    if (idle < limit || !vpnConnectionManager) return;
    // The local copy keeps the manager alive until the queued work has finished, even if the
    // delegate's member is reset meanwhile.
    auto manager = vpnConnectionManager;
    // The call waits for the block, which is why capturing the local by reference is sound. Do not
    // call this method from work already running on connectionsQueue: a serial queue would wait on
    // itself.
    manager->connectionsQueue->sync([&] { manager->disconnectAll("Inactivity Timer"); });
}

void TamberlynAppDelegate::menuBarQuit()
{
    auto settings = UserSettings::shared();
    if (!settings->confirmOnQuit.wrappedValue()) {
        terminate();
        return;
    }
    auto [response, suppressed] = TamberlynUI::showAlert(
        localizedString("Are you sure you want to quit Tamberlyn?"),
        localizedString("Any active connections will be automatically disconnected."), localizedString("Quit"),
        localizedString("Cancel"), std::nullopt, localizedString("Do not ask me again"));
    // Saved before the button is examined, so the choice is recorded ahead of terminate. It also
    // holds after Cancel: the application stays open, and the next quit skips the question.
    if (suppressed) settings->confirmOnQuit.setWrappedValue(false);
    if (response == TamberlynUI::AlertResponse::firstButton) terminate();
}

// Picks the update feed from the bundle's info dictionary according to the beta setting. The
// setting is read on each call, so a change takes effect the next time the updater asks.
std::optional<std::string> TamberlynAppDelegate::feedURLString()
{
    // The hook is empty until startUpdater fills it, hence the test before calling.
    if (clearFeedURLFromUserDefaults) clearFeedURLFromUserDefaults();
    const auto& info = platform::Bundle::main().infoDictionary();
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto found = info.find(key);
        if (found == info.end() || !found->second.isString()) return std::nullopt;
        return *found->second.asString();
    };
    auto release = text(releaseFeedKey), beta = text(betaFeedKey);
    // Both entries must be present as strings. A bundle with just the release feed yields no URL,
    // even when beta updates are off.
    if (!release || !beta) return std::nullopt;
    return UserSettings::shared()->enableBetaUpdates.wrappedValue() ? beta : release;
}

void TamberlynAppDelegate::standardUserDriverWillHandleShowingUpdate(const std::string& displayVersion,
                                                                     bool userInitiated)
{
    // An update found in the background is announced by notification, without taking focus; one
    // the user asked for brings the application to the front.
    if (!userInitiated)
        Notifications::shared()->notifyUpdateAvailable(displayVersion);
    else
        platform::Application::shared().activateIgnoringOtherApps(true);
}

void TamberlynAppDelegate::standardUserDriverDidReceiveUserAttentionForUpdate()
{
    platform::UserNotificationCenter::current()->removeDeliveredNotifications({Notifications::updateAvailableIdentifier});
}

namespace {

// The update controller's questions, put to the delegate while it lives.
class UpdaterAnswers final : public platform::UpdaterDelegate {
public:
    explicit UpdaterAnswers(std::weak_ptr<TamberlynAppDelegate> app) : app_(std::move(app)) {}
    std::optional<std::string> feedURLString() override
    {
        auto app = app_.lock();
        // Once the delegate is gone the updater gets no feed URL rather than a call on a dead
        // object.
        return app ? app->feedURLString() : std::nullopt;
    }
    bool supportsGentleScheduledUpdateReminders() override
    {
        return TamberlynAppDelegate::supportsGentleScheduledUpdateReminders();
    }
    void willHandleShowingUpdate(const platform::AppcastItem& item, bool userInitiated) override
    {
        if (auto app = app_.lock()) app->standardUserDriverWillHandleShowingUpdate(item.displayVersion, userInitiated);
    }
    void didReceiveUserAttentionForUpdate(const platform::AppcastItem&) override
    {
        if (auto app = app_.lock()) app->standardUserDriverDidReceiveUserAttentionForUpdate();
    }

private:
    // Weak because the delegate holds this object through updaterAnswers_; a strong pointer back
    // would form a cycle and keep both alive.
    std::weak_ptr<TamberlynAppDelegate> app_;
};

} // namespace

void TamberlynAppDelegate::startUpdater()
{
    // Makes repeated calls harmless: the first updater and its hooks stay in place.
    if (updateController) return;
    updaterAnswers_ = std::make_shared<UpdaterAnswers>(shared());
    updateController = std::make_shared<platform::Updater>(updaterAnswers_);
    // Both hooks capture this weak pointer, so neither extends the updater's life, and each does
    // nothing after it is gone.
    std::weak_ptr<platform::Updater> weak = updateController;
    clearFeedURLFromUserDefaults = [weak] {
        if (auto updater = weak.lock()) updater->clearFeedURLFromUserDefaults();
    };
    context_->checkForUpdates = [weak] {
        if (auto updater = weak.lock()) updater->checkForUpdates();
    };
    // Started last, so that the hook feedURLString relies on is already set when the updater first
    // asks for its feed.
    updateController->startUpdater();
}

} // namespace tamberlyn
