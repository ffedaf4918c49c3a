#pragma once

#include "platform/foundation/PropertyList.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

struct Notification {
    std::string name;
    const void* object = nullptr; // the sender, compared by identity only
    PropertyList::Dictionary userInfo;
};

// Named notifications delivered synchronously on the posting thread, in the order observers
// were added. No lock is held while an observer runs, so observers may post, add or remove.
// Once removeObserver returns, that observer is not called again by later posts; a call
// already running on another thread finishes.
class NotificationCenter {
public:
    using ObserverID = std::uint64_t;
    using Block = std::function<void(const Notification&)>;

    static NotificationCenter& defaultCenter();

    // An empty name observes every notification; a null object observes every sender.
    ObserverID addObserver(std::string name, const void* object, Block block);
    void removeObserver(ObserverID observer);

    void post(const Notification& notification);
    void post(std::string name, const void* object = nullptr, PropertyList::Dictionary userInfo = {});

private:
    struct Observer {
        ObserverID id;
        std::string name;
        const void* object;
        Block block;
        std::shared_ptr<std::atomic<bool>> active;
    };

    std::mutex mutex_;
    std::vector<std::shared_ptr<Observer>> observers_;
    ObserverID nextID_ = 1;
};

} // namespace platform
