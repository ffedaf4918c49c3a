#pragma once

// The content-filter framework's objects as the filter providers see them: endpoints, flows,
// verdicts, rules and settings, and the provider base classes. The host (NEProvider.hpp)
// creates the providers, turns their settings into netfilter rules and hands them flows.

#include "platform/foundation/PropertyList.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class NWEndpoint {
public:
    virtual ~NWEndpoint() = default;
};

class NWHostEndpoint : public NWEndpoint {
public:
    NWHostEndpoint(std::string hostname, std::string port) : hostname_(std::move(hostname)), port_(std::move(port)) {}
    static std::shared_ptr<NWHostEndpoint> endpointWithHostname(std::string hostname, std::string port)
    {
        return std::make_shared<NWHostEndpoint>(std::move(hostname), std::move(port));
    }
    const std::string& hostname() const { return hostname_; }
    const std::string& port() const { return port_; }
    friend bool operator==(const NWHostEndpoint& a, const NWHostEndpoint& b)
    {
        return a.hostname_ == b.hostname_ && a.port_ == b.port_;
    }

private:
    std::string hostname_;
    std::string port_;
};

enum class NETrafficDirection { any = 0, inbound = 1, outbound = 2 };

class NEFilterFlow {
public:
    virtual ~NEFilterFlow() = default;
    NETrafficDirection direction = NETrafficDirection::outbound;
    // The audit token of the process that opened the flow (AuditToken::data()), when known.
    std::optional<Data> sourceAppAuditToken;
};

class NEFilterSocketFlow : public NEFilterFlow {
public:
    ~NEFilterSocketFlow() override;
    std::shared_ptr<NWEndpoint> localEndpoint;
    std::shared_ptr<NWEndpoint> remoteEndpoint;
    int socketFamily = 0;
    int socketType = 0;
    int socketProtocol = 0;
    // The pidfd behind sourceAppAuditToken; the flow owns it and closes it when it goes.
    int ownerPidfd = -1;
};

class NEFilterNewFlowVerdict {
public:
    enum class Kind { allow, drop, filterData };
    static NEFilterNewFlowVerdict allowVerdict() { return {Kind::allow}; }
    static NEFilterNewFlowVerdict dropVerdict() { return {Kind::drop}; }
    static NEFilterNewFlowVerdict filterDataVerdict(bool filterInbound, std::size_t peekInboundBytes,
                                                    bool filterOutbound, std::size_t peekOutboundBytes)
    {
        return {Kind::filterData, filterInbound, peekInboundBytes, filterOutbound, peekOutboundBytes};
    }
    Kind kind = Kind::allow;
    bool filterInbound = false;
    std::size_t peekInboundBytes = 0;
    bool filterOutbound = false;
    std::size_t peekOutboundBytes = 0;
};

class NEFilterDataVerdict {
public:
    enum class Kind { allow, drop };
    static NEFilterDataVerdict allowVerdict() { return {Kind::allow}; }
    static NEFilterDataVerdict dropVerdict() { return {Kind::drop}; }
    Kind kind = Kind::allow;
};

enum class NENetworkRuleProtocol { any = 0, tcp = 1, udp = 2 };

struct NENetworkRule {
    std::shared_ptr<NWHostEndpoint> remoteNetwork;
    unsigned remotePrefix = 0;
    std::shared_ptr<NWHostEndpoint> localNetwork;
    unsigned localPrefix = 0;
    NENetworkRuleProtocol protocol = NENetworkRuleProtocol::any;
    NETrafficDirection direction = NETrafficDirection::any;
};

enum class NEFilterAction { invalid = 0, allow = 1, drop = 2, remediate = 3, filterData = 4 };

struct NEFilterRule {
    NENetworkRule networkRule;
    NEFilterAction action = NEFilterAction::filterData;
};

struct NEFilterSettings {
    std::vector<NEFilterRule> rules;
    NEFilterAction defaultAction = NEFilterAction::allow;
};

// The error of a failed settings apply.
struct NEFilterError {
    int code = 0;
    std::string localizedDescription;
};

enum class NEProviderStopReason { none = 0, userInitiated = 1, providerFailed = 2, configurationDisabled = 9 };

class NEFilterProvider {
public:
    virtual ~NEFilterProvider() = default;
    virtual void startFilter(std::function<void(std::optional<NEFilterError>)> completionHandler) = 0;
    virtual void stopFilter(NEProviderStopReason reason, std::function<void()> completionHandler) = 0;
};

// What the host does with a data provider's settings. Set by the host before startFilter.
class NEFilterSettingsSink {
public:
    virtual ~NEFilterSettingsSink() = default;
    virtual std::optional<NEFilterError> apply(const NEFilterSettings& settings) = 0;
};

class NEFilterDataProvider : public NEFilterProvider {
public:
    virtual NEFilterNewFlowVerdict handleNewFlow(const std::shared_ptr<NEFilterFlow>& flow) = 0;
    virtual NEFilterDataVerdict handleOutboundDataFromFlow(const std::shared_ptr<NEFilterFlow>& flow,
                                                           std::size_t readBytesStartOffset, const Data& readBytes) = 0;

    // Settings that match no flow for us (nothing but the one outbound filter-data rule that
    // the host can express) fail with an error and change nothing.
    void applySettings(const NEFilterSettings& settings,
                       const std::function<void(std::optional<NEFilterError>)>& completionHandler);
    void setSettingsSink(std::shared_ptr<NEFilterSettingsSink> sink);

private:
    std::mutex mutex_;
    std::shared_ptr<NEFilterSettingsSink> sink_;
};

enum class NWInterfaceType { other = 0, wifi = 1, cellular = 2, wiredEthernet = 3, loopback = 4 };

struct NWInterface {
    std::string name;
    NWInterfaceType type = NWInterfaceType::other;
};

enum class NEFilterPacketProviderVerdict { allow = 0, drop = 1, delay = 2 };

struct NEFilterPacketContext {};

class NEFilterPacketProvider : public NEFilterProvider {
public:
    using PacketHandler = std::function<NEFilterPacketProviderVerdict(
        const NEFilterPacketContext& context, const NWInterface& interface, NETrafficDirection direction,
        const std::uint8_t* packetBytes, std::size_t packetLength)>;

    void setPacketHandler(PacketHandler handler);
    // The installed handler, or nothing.
    PacketHandler packetHandler() const;

private:
    mutable std::mutex mutex_;
    PacketHandler handler_;
};

} // namespace platform
