#pragma once

// The packet filter: lets every packet pass, and makes sure the extension state (and with it
// the command-channel server) exists once an outbound packet leaves on a non-loopback
// interface.

#include "network-extension/Extension/TamberlynNetworkExtension.hpp"
#include "platform/netfilter/NetworkExtension.hpp"

namespace tamberlyn::extension {

class FilterPacketProvider : public platform::NEFilterPacketProvider {
public:
    void startFilter(std::function<void(std::optional<platform::NEFilterError>)> completionHandler) override;
    void stopFilter(platform::NEProviderStopReason reason, std::function<void()> completionHandler) override;
};

} // namespace tamberlyn::extension
