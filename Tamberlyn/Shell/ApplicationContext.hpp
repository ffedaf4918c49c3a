// What the application's libraries take from the running application: the outside world
// (Services), the helper's channel once the launch has reached it, the demonstration switch and
// the hooks the application answers. The application (Tamberlyn/App) makes one, fills it and
// hands it down; it is current for the process while the application is installed, reached
// from any thread through ApplicationContext::current(). Tests put their own in place:
//
//   tamberlyn::ScopedApplicationContext installed(std::make_shared<tamberlyn::ApplicationContext>(services));
//   installed.context()->tamberlynIPC = fakeHelper;
//
// Fields are written on the main thread (the launch sets them before any connection starts).
#pragma once

#include "Tamberlyn/Shell/Services.hpp"

#include <cstdint>
#include <functional>
#include <memory>

namespace tamberlyn {

class ApplicationContext {
public:
    explicit ApplicationContext(Services services = Services::standard());
    ApplicationContext(const ApplicationContext&) = delete;
    ApplicationContext& operator=(const ApplicationContext&) = delete;

    // The process's context, or nullptr before one is installed. Safe from any thread.
    static std::shared_ptr<ApplicationContext> current();
    // Installs the process's context (nullptr removes it); the one it replaces.
    static std::shared_ptr<ApplicationContext> exchangeCurrent(std::shared_ptr<ApplicationContext> context);
    // The current context's clock, or the system clock when none is installed.
    static platform::Date currentDate();
    // The current context's services, or the standard ones when none is installed.
    static Services currentServices();

    const Services& services() const { return services_; }

    // The helper's channel, once the launch has established it.
    std::shared_ptr<corvantis::TamberlynIPCConnection> tamberlynIPC;
    bool demoMode = false;
    // Set by the application; each is called on the main thread when set.
    // The Time Machine control for a new count of active connections.
    std::function<void(std::int64_t connectedCount)> updateActiveConnections;
    // The "%d Active Connections" row's update (the launch points it at the row).
    std::function<void(std::int64_t activeCount)> activeConnectionsMenuItemUpdate;
    std::function<void(bool enabled)> setQuitMenuItemEnabled;
    // The application object's answer to a quit that was answered "later".
    std::function<void(bool terminate)> replyToApplicationShouldTerminate;
    // The update controller's user-visible check; empty while there is no update controller.
    std::function<void()> checkForUpdates;

private:
    const Services services_;
};

// Puts a context in place for its lifetime and restores the one before it at scope end.
class ScopedApplicationContext {
public:
    explicit ScopedApplicationContext(std::shared_ptr<ApplicationContext> context);
    ~ScopedApplicationContext();
    ScopedApplicationContext(const ScopedApplicationContext&) = delete;
    ScopedApplicationContext& operator=(const ScopedApplicationContext&) = delete;

    const std::shared_ptr<ApplicationContext>& context() const { return context_; }

private:
    std::shared_ptr<ApplicationContext> context_;
    std::shared_ptr<ApplicationContext> previous_;
};

} // namespace tamberlyn
