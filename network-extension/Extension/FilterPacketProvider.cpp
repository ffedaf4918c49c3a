/*
 * startFilter installs a packet handler that keeps no state of its own and then reports success;
 * stopFilter only calls its completion handler, and both accept an empty one.
 */
#include "network-extension/Extension/FilterPacketProvider.hpp"

namespace tamberlyn::extension {

using namespace platform;

void FilterPacketProvider::startFilter(std::function<void(std::optional<NEFilterError>)> completionHandler)
{
    setPacketHandler([](const NEFilterPacketContext&, const NWInterface& interface, NETrafficDirection direction,
                        const std::uint8_t*, std::size_t) {
        // Inbound and loopback packets return before shared() is reached, so they never cause the
        // state to be built.
        if (direction == NETrafficDirection::inbound) return NEFilterPacketProviderVerdict::allow;
        if (interface.type == NWInterfaceType::loopback) return NEFilterPacketProviderVerdict::allow;
        (void)interface.name;
        (void)TamberlynNetworkExtension::shared();
        return NEFilterPacketProviderVerdict::allow;
    });
    if (completionHandler) completionHandler(std::nullopt);
}

void FilterPacketProvider::stopFilter(NEProviderStopReason, std::function<void()> completionHandler)
{
    if (completionHandler) completionHandler();
}

} // namespace tamberlyn::extension
