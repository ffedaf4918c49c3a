#pragma once

// A TCP client socket on the user-space stack that KRVirtualNetworkInterface runs over the
// tunnel: every call goes to the stack's socket layer, so its connections leave through the
// tunnel whatever the system's routes say. Socket numbers are the stack's, not descriptors.
// The interface must have been started first. Time-outs are whole seconds. The reads and sends
// are KRStreamSocket's, over the stack's calls; a terminator read gives up on a full buffer too,
// and keeps its bytes for the next read as on a time-out.
//
// KRVirtualHost resolves names through the same stack, with the interface's DNS servers.

#include "helper-networking/Addresses/KRHost.hpp"
#include "helper-networking/Addresses/KRIPAddress.hpp"
#include "helper-networking/Buffer/KRBuffer.hpp"
#include "helper-networking/Sockets/KRStreamSocket.hpp"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kr {

class KRVirtualTCPSocket : public KRStreamSocket {
public:
    static std::shared_ptr<KRVirtualTCPSocket> socket() { return std::make_shared<KRVirtualTCPSocket>(); }
    KRVirtualTCPSocket();
    ~KRVirtualTCPSocket() override;
    KRVirtualTCPSocket(const KRVirtualTCPSocket&) = delete;
    KRVirtualTCPSocket& operator=(const KRVirtualTCPSocket&) = delete;

    bool connectTo(const std::optional<KRIPAddress>& address, std::int32_t port, std::int32_t timeout);

    ssize_t rawReadToData(void* destination, std::uint64_t length) override;
    ssize_t rawWriteData(const void* data, std::uint64_t length) override;

    // Above 0 ready, 0 timed out, -1 error (errno set); 0 or less waits without limit.
    int socketReadSelectWithTimeout(std::int32_t timeout) override;
    int socketWriteSelectWithTimeout(std::int32_t timeout) override;
    bool setBlocking(bool blocking) override;
    bool getBlocking() const;

    std::int32_t fileDescriptor() const override { return socket_.load(); }
    bool isOpen() const override { return state_.load() == 1; }
    void close() override;

    std::optional<KRIPAddress> remoteIPAddress() const;
    void setRemoteIPAddress(std::optional<KRIPAddress> address);
    std::uint16_t remotePort() const { return remotePort_.load(); }
    void setRemotePort(std::uint16_t port) { remotePort_.store(port); }
    std::int32_t state() const { return state_.load(); }
    void setState(std::int32_t state) { state_.store(state); }
    bool blocking() const { return blocking_; }

private:
    ssize_t sendSome(const void* data, std::size_t length) override;
    int waitFor(short events, std::int32_t timeout);

    std::atomic<std::int32_t> socket_{-1};
    bool blocking_ = false;
    std::atomic<std::uint16_t> remotePort_{0};
    std::atomic<std::int32_t> state_{0};
    mutable std::mutex addressMutex_;
    std::optional<KRIPAddress> remoteIPAddress_;
};

class KRVirtualHost : public KRHost {
public:
    static KRVirtualHost virtualHostWithName(const std::string& name) { return KRVirtualHost(name); }
    explicit KRVirtualHost(const std::string& name) : KRHost(name) {}

    std::optional<std::vector<KRIPAddress>> _dnsLookup(const std::string& name, std::int64_t ipVersion) override;
    std::optional<KRIPAddress> forcedLookupForIpVersion(std::int64_t ipVersion);
};

} // namespace kr
