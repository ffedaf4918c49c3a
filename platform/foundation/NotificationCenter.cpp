#include "platform/foundation/NotificationCenter.hpp"

#include <algorithm>

namespace platform {

NotificationCenter& NotificationCenter::defaultCenter()
{
    static NotificationCenter* center = new NotificationCenter;
    return *center;
}

NotificationCenter::ObserverID NotificationCenter::addObserver(std::string name, const void* object, Block block)
{
    std::lock_guard lock(mutex_);
    const ObserverID id = nextID_++;
    observers_.push_back(std::make_shared<Observer>(
        Observer{id, std::move(name), object, std::move(block), std::make_shared<std::atomic<bool>>(true)}));
    return id;
}

void NotificationCenter::removeObserver(ObserverID observer)
{
    std::lock_guard lock(mutex_);
    auto it = std::find_if(observers_.begin(), observers_.end(), [&](const auto& o) { return o->id == observer; });
    if (it == observers_.end()) return;
    (*it)->active->store(false);
    observers_.erase(it);
}

void NotificationCenter::post(const Notification& notification)
{
    std::vector<std::shared_ptr<Observer>> matching;
    {
        std::lock_guard lock(mutex_);
        for (const auto& o : observers_) {
            if ((o->name.empty() || o->name == notification.name) && (!o->object || o->object == notification.object)) {
                matching.push_back(o);
            }
        }
    }
    for (const auto& o : matching) {
        // An observer removed by an earlier observer of this same post is skipped.
        if (o->active->load()) o->block(notification);
    }
}

void NotificationCenter::post(std::string name, const void* object, PropertyList::Dictionary userInfo)
{
    post(Notification{std::move(name), object, std::move(userInfo)});
}

} // namespace platform
