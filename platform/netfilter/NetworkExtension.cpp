/*
 * Holds the parts of the provider classes that need a lock or a cleanup: the flow's pidfd, the
 * sink that carries settings to the host, and the packet handler.
 */
#include "platform/netfilter/NetworkExtension.hpp"

#include <unistd.h>

namespace platform {

NEFilterSocketFlow::~NEFilterSocketFlow()
{
    if (ownerPidfd >= 0) ::close(ownerPidfd);
}

void NEFilterDataProvider::setSettingsSink(std::shared_ptr<NEFilterSettingsSink> sink)
{
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
}

void NEFilterDataProvider::applySettings(const NEFilterSettings& settings,
                                         const std::function<void(std::optional<NEFilterError>)>& completionHandler)
{
    // The sink is copied and called unlocked, so apply() may take its time or replace the sink
    // without deadlock. The completion handler runs before this returns.
    std::shared_ptr<NEFilterSettingsSink> sink;
    {
        std::lock_guard lock(mutex_);
        sink = sink_;
    }
    std::optional<NEFilterError> error;
    if (!sink)
        error = NEFilterError{1, "The filter is not running in a filter host"};
    else
        error = sink->apply(settings);
    if (completionHandler) completionHandler(error);
}

void NEFilterPacketProvider::setPacketHandler(PacketHandler handler)
{
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

// Returns a copy, so a handler being run survives its replacement.
NEFilterPacketProvider::PacketHandler NEFilterPacketProvider::packetHandler() const
{
    std::lock_guard lock(mutex_);
    return handler_;
}

} // namespace platform
