// Tells the connection manager that the system's network configuration changed: the global
// IPv4, IPv6 or DNS state, or the DNS state of one of the VPN services the helper registers.
// Changes between the will-sleep and the did-wake notice are dropped (the manager handles sleep
// and wake itself).
//
//   NetworkEvents::delegate = manager;   // before start
//   NetworkEvents::start();              // on the main thread; notices arrive on the main queue
//
// All state is static; the manager keeps an instance only as its field.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace platform {
class DispatchQueue;
class DynamicStore;
class SystemSleepMonitor;
} // namespace platform

namespace tamberlyn {

class NetworkEventsDelegate {
public:
    virtual ~NetworkEventsDelegate() = default;
    // On the main queue; must return quickly and hand its work to a queue of its own.
    virtual void networkChanged() = 0;
};

class NetworkEvents {
public:
    // Watches the keys and the service pattern, and the sleep and wake notices. A later start
    // replaces the store session of the one before.
    static void start();

    // The targets of the sleep and wake notices; each sets the flag on `queue()`.
    static void willSleepWithSender();
    static void didWakeFromSleepWithSender();

    // The store's callback: one call of the delegate per notice, however many keys changed.
    static void dynamicStoreCallback(platform::DynamicStore& store, const std::vector<std::string>& changedKeys);

    // "com.corvantis.Tamberlyn.NetworkEvents.queue", made on first use.
    static const std::shared_ptr<platform::DispatchQueue>& queue();

    // Strong; set by the manager before start().
    static inline std::shared_ptr<NetworkEventsDelegate> delegate;
    static inline std::shared_ptr<platform::DynamicStore> dynamicStore;
    // Written on queue(), read by the callback on the main queue.
    static inline std::atomic<bool> isSleeping{false};

private:
    static inline std::shared_ptr<platform::SystemSleepMonitor> sleepMonitor_;
};

} // namespace tamberlyn
