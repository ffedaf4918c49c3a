#pragma once

// The system-extension side of the content filter. startSystemExtensionMode() makes the
// filter host of this process: it reads the providers named in the program's signed bundle
// information ("NetworkExtension" → "NEProviderClasses"), watches the filter configuration
// and runs the providers while the configuration enables them. A SIGTERM or SIGINT stops the
// providers, removes the filter's tables and ends the process.

#include "platform/netfilter/FilterConfiguration.hpp"
#include "platform/netfilter/FilterQueue.hpp"
#include "platform/netfilter/FlowOwner.hpp"
#include "platform/netfilter/NetworkExtension.hpp"
#include "platform/netfilter/PacketObserver.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace platform {

class DispatchQueue;
class SignalSource;

inline constexpr const char* NEFilterDataProviderKey = "com.apple.networkextension.filter-data";
inline constexpr const char* NEFilterPacketProviderKey = "com.apple.networkextension.filter-packet";

class NEProvider {
public:
    using Factory = std::function<std::shared_ptr<NEFilterProvider>()>;

    // Makes a provider class known by the name the bundle information uses for it.
    static void registerProviderClass(const std::string& name, Factory factory);
    static Factory providerClass(const std::string& name);

    static void startSystemExtensionMode();
};

// Runs the providers of one filter configuration and turns a data provider's settings into
// netfilter rules, its verdicts into the queue's.
class FilterHost : public NEFilterSettingsSink, public std::enable_shared_from_this<FilterHost> {
public:
    static constexpr std::uint16_t defaultQueueNumber = 7747;

    // `info` is the bundle information that names the provider classes.
    static std::shared_ptr<FilterHost> create(const PropertyList::Dictionary& info,
                                              std::uint16_t queueNumber = defaultQueueNumber);
    ~FilterHost() override;

    // Removes tables an earlier run left, applies the stored configuration and follows its
    // changes.
    void start();
    // Stops both providers and removes the tables.
    void stop();
    void applyConfiguration(const FilterConfiguration& configuration);

    bool dataFilterRunning() const;
    bool packetFilterRunning() const;

    std::optional<NEFilterError> apply(const NEFilterSettings& settings) override;

    // The socket flow a queued packet opens; the owner's token, when there is one, goes with it.
    static std::shared_ptr<NEFilterSocketFlow> makeFlow(const PacketFlow& packet, std::optional<AuditToken> owner);
    // The provider's decision on a new outbound flow (true: the packet goes out). A flow that
    // asks to see data is decided on this, its first outbound packet, with `payload`.
    static bool decideFlow(NEFilterDataProvider& provider, const std::shared_ptr<NEFilterFlow>& flow,
                           const Data& payload);
    // The decision for one queued packet. A packet that is not a TCP or UDP flow fails closed.
    bool decidePacket(const std::uint8_t* bytes, std::size_t length);

private:
    using Factory = NEProvider::Factory;
    FilterHost(Factory dataFactory, Factory packetFactory, std::uint16_t queueNumber);
    void startDataFilter();
    void stopDataFilter();
    void startPacketFilter();
    void stopPacketFilter();
    void watch();

    const Factory dataFactory_;
    const Factory packetFactory_;
    const std::uint16_t queueNumber_;
    std::shared_ptr<DispatchQueue> queue_;
    FlowOwner owners_;

    mutable std::mutex mutex_; // guards the providers and the readers below
    std::shared_ptr<NEFilterDataProvider> dataProvider_;
    std::shared_ptr<NEFilterPacketProvider> packetProvider_;
    std::unique_ptr<FilterQueue> filterQueue_;
    std::unique_ptr<PacketObserver> observer_;

    int inotify_ = -1;
    int wake_[2] = {-1, -1};
    std::thread watcher_;
};

} // namespace platform
