// Watches the application's own bundle folder and, once it is no longer where it was at
// launch, tells the user that running from a moved bundle can cause problems and offers to
// quit. One lives in the application delegate for the application's lifetime.
#pragma once

#include <filesystem>
#include <memory>

namespace corvantis {
class FileMonitor;
}
namespace platform {
class DispatchQueue;
}

namespace tamberlyn {

class ApplicationMoved : public std::enable_shared_from_this<ApplicationMoved> {
public:
    // Watches `bundle`; nothing when its folder cannot be watched.
    static std::shared_ptr<ApplicationMoved> create(const std::filesystem::path& bundle);
    virtual ~ApplicationMoved();
    ApplicationMoved(const ApplicationMoved&) = delete;
    ApplicationMoved& operator=(const ApplicationMoved&) = delete;

    // On the watcher's queue: the alert on the main thread, again after each "Continue" while
    // the bundle is still away; "Quit" asks the application to terminate.
    virtual void showMovedAlert();

    const std::filesystem::path mainBundleURL;
    const std::shared_ptr<platform::DispatchQueue> queue;

protected:
    explicit ApplicationMoved(std::filesystem::path bundle);

private:
    std::shared_ptr<corvantis::FileMonitor> monitor_;
};

} // namespace tamberlyn
