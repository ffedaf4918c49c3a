/*
 * Tells the user when the running application's bundle is gone from its path. create() starts a
 * file monitor on the bundle, whose callback checks that the folder is really missing and then
 * runs showMovedAlert(), which asks on the main thread until the user quits or the folder is back.
 * The watcher owns the monitor, while the callback holds the watcher only weakly.
 */
#include "Tamberlyn/App/ApplicationMoved.hpp"

#include "CorvantisCore/Core/DispatchHelpers.hpp"
#include "CorvantisCore/Core/FileHelpers.hpp"
#include "CorvantisCore/Core/FileMonitor.hpp"
#include "Tamberlyn/App/TamberlynAppDelegate.hpp"
#include "Tamberlyn/Windows/TamberlynUI.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/LocalizedString.hpp"

namespace tamberlyn {

using platform::localizedString;

namespace {

std::string applicationName()
{
    const auto& info = platform::Bundle::main().infoDictionary();
    for (const char* key : {"CFBundleDisplayName", "CFBundleName"})
        if (auto found = info.find(key); found != info.end() && found->second.isString() && !found->second.asString()->empty())
            return *found->second.asString();
    return "Application";
}

} // namespace

ApplicationMoved::ApplicationMoved(std::filesystem::path bundle)
    : mainBundleURL(std::move(bundle)), queue(platform::DispatchQueue::create("ApplicationMoved"))
{
}

ApplicationMoved::~ApplicationMoved()
{
    if (monitor_) monitor_->stop();
}

std::shared_ptr<ApplicationMoved> ApplicationMoved::create(const std::filesystem::path& bundle)
{
    // The constructor is protected, so make_shared could not reach it.
    std::shared_ptr<ApplicationMoved> watcher(new ApplicationMoved(bundle));
    watcher->monitor_ = corvantis::FileMonitor::create(bundle.string(), watcher->queue);
    if (!watcher->monitor_) return nullptr;
    // A strong pointer in the callback would keep the watcher alive through its own monitor, and
    // the destructor that stops the monitor would not run.
    std::weak_ptr<ApplicationMoved> weak = watcher;
    watcher->monitor_->start([weak] {
        auto self = weak.lock();
        if (!self || corvantis::isDirectoryAndExists(self->mainBundleURL)) return;
        self->showMovedAlert();
    });
    return watcher;
}

void ApplicationMoved::showMovedAlert()
{
    const std::string name = applicationName();
    const std::string title =
        platform::format(localizedString("%@ was moved or renamed while running which can cause problems."), name);
    const std::string message = platform::format(
        localizedString("Please quit and relaunch %@, or move the application back to its original location before continuing."),
        name);
    for (;;) {
        auto response = TamberlynUI::AlertResponse::firstButton;
        corvantis::syncOnMain([&] {
            response = TamberlynUI::showAlert(title, message, localizedString("Quit"), localizedString("Continue")).first;
        });
        // Any answer but the second button counts as Quit, including the value response starts
        // with.
        if (response != TamberlynUI::AlertResponse::secondButton) {
            // Posted rather than run in place, so this function returns without waiting for the
            // application to terminate.
            platform::DispatchQueue::main()->async([] {
                if (auto app = TamberlynAppDelegate::shared()) app->terminate();
            });
            return;
        }
        if (corvantis::isDirectoryAndExists(mainBundleURL)) return;
    }
}

} // namespace tamberlyn
