/*
 * Turns system notices into delegate calls, with a sleep flag as the gate. The sleep and wake
 * handlers set the flag on a private queue, and the store's callback reads it on the main queue,
 * so it is atomic.
 */
#include "Tamberlyn/Shell/NetworkEvents.hpp"

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/launch/SystemSleepMonitor.hpp"
#include "platform/sysconfig/DynamicStore.hpp"

namespace tamberlyn {

const std::shared_ptr<platform::DispatchQueue>& NetworkEvents::queue()
{
    static const auto made = platform::DispatchQueue::create("com.corvantis.Tamberlyn.NetworkEvents.queue");
    return made;
}

void NetworkEvents::start()
{
    auto store = platform::DynamicStore::create("Tamberlyn", &NetworkEvents::dynamicStoreCallback);
    auto replaced = std::exchange(dynamicStore, store);
    // Takes the earlier session off its queue, so that the two do not both report a change.
    if (replaced) replaced->setDispatchQueue(nullptr);
    if (store) {
        store->setNotificationKeys({"State:/Network/Global/IPv4", "State:/Network/Global/IPv6",
                                    "State:/Network/Global/DNS"},
                                   {"State:/Network/Service/com.corvantis.Tamberlyn.*/DNS"});
        // start() runs on the main thread, whose run loop is the main queue's.
        store->setDispatchQueue(platform::DispatchQueue::main());
    }
    // Made once and kept through later starts, even when no store could be created.
    if (!sleepMonitor_)
        sleepMonitor_ = platform::SystemSleepMonitor::create([] { willSleepWithSender(); },
                                                             [] { didWakeFromSleepWithSender(); });
}

void NetworkEvents::willSleepWithSender()
{
    queue()->async([] { isSleeping = true; });
}

void NetworkEvents::didWakeFromSleepWithSender()
{
    queue()->async([] { isSleeping = false; });
}

void NetworkEvents::dynamicStoreCallback(platform::DynamicStore&, const std::vector<std::string>&)
{
    if (isSleeping) return;
    // The local copy keeps the delegate alive through the call, even if the static one is replaced
    // meanwhile.
    if (auto receiver = delegate) receiver->networkChanged();
}

} // namespace tamberlyn
