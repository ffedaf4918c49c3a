#pragma once

// The socket-flow filter: every new outbound socket flow is dropped unless its source
// application carries one of the allowed signing identifiers or its local address sits on a
// VPN interface; inbound and non-socket flows pass.

#include "CorvantisCore/IP/IPAddress.hpp"
#include "network-extension/Extension/TamberlynNetworkExtension.hpp"
#include "platform/netfilter/NetworkExtension.hpp"

#include <memory>
#include <optional>
#include <string>

namespace tamberlyn::extension {

class FilterDataProvider : public platform::NEFilterDataProvider {
public:
    FilterDataProvider();

    void startFilter(std::function<void(std::optional<platform::NEFilterError>)> completionHandler) override;
    void stopFilter(platform::NEProviderStopReason reason, std::function<void()> completionHandler) override;
    platform::NEFilterNewFlowVerdict handleNewFlow(const std::shared_ptr<platform::NEFilterFlow>& flow) override;
    platform::NEFilterDataVerdict handleOutboundDataFromFlow(const std::shared_ptr<platform::NEFilterFlow>& flow,
                                                             std::size_t readBytesStartOffset,
                                                             const platform::Data& readBytes) override;

    // The code-signing identifier of the process that opened the flow.
    virtual std::optional<std::string> signingIdentifier(const platform::NEFilterSocketFlow& flow);
    bool isOnVPNInterface(const platform::NWHostEndpoint& endpoint);

    // The settings startFilter applies.
    static platform::NEFilterSettings filterSettings();
    // Concrete: a host endpoint that is neither default endpoint.
    bool isConcrete(const std::shared_ptr<platform::NWEndpoint>& endpoint) const;

    static constexpr const char* blockedLine = "BLOCK: Flow not on a VPN network interface";

protected:
    // The state the decisions read; the shared one, made at the first call.
    virtual std::shared_ptr<TamberlynNetworkExtension> state();
    // The interface that holds the address.
    virtual std::optional<std::string> interfaceName(const corvantis::IPAddress& address);

private:
    bool decideByEndpoint(const std::shared_ptr<platform::NWHostEndpoint>& endpoint);

    const std::shared_ptr<platform::NWHostEndpoint> defaultIPv4Endpoint_;
    const std::shared_ptr<platform::NWHostEndpoint> defaultIPv6Endpoint_;
};

} // namespace tamberlyn::extension
