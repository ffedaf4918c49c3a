#pragma once

// An IPv4 TCP socket: connects with a time-out, listens and serves (one detached thread per
// accepted connection), reads up to a terminator or until the peer closes, and sends with
// time-outs. It stays non-blocking and waits for readiness with poll. The reads and sends are
// KRStreamSocket's, over the kernel's calls.

#include "helper-networking/Addresses/KRIPAddress.hpp"
#include "helper-networking/Buffer/KRBuffer.hpp"
#include "helper-networking/Sockets/KRStreamSocket.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kr {

class KRTCPSocket;

// Receives each accepted connection on a detached thread of its own.
class KRTCPSocketServerDelegate {
public:
    virtual ~KRTCPSocketServerDelegate() = default;
    virtual void clientConnected(std::shared_ptr<KRTCPSocket> socket) = 0;
};

class KRTCPSocket : public KRStreamSocket, public std::enable_shared_from_this<KRTCPSocket> {
public:
    static std::shared_ptr<KRTCPSocket> socket();
    static std::shared_ptr<KRTCPSocket> socketWithExistingSocket(std::int32_t descriptor,
                                                                 const std::optional<KRIPAddress>& address,
                                                                 std::int32_t port);
    KRTCPSocket();
    // Wraps a connected descriptor; the address is not kept.
    KRTCPSocket(std::int32_t descriptor, const std::optional<KRIPAddress>& address, std::int32_t port);
    ~KRTCPSocket() override;
    KRTCPSocket(const KRTCPSocket&) = delete;
    KRTCPSocket& operator=(const KRTCPSocket&) = delete;

    bool connectToHost(const std::optional<std::string>& host, std::int32_t port);
    bool connectToHost(const std::optional<std::string>& host, std::int32_t port, std::int32_t timeout);
    bool connectTo(const std::optional<KRIPAddress>& address, std::int32_t port, std::int32_t timeout);

    bool listenOnAddress(const std::optional<KRIPAddress>& address, std::int64_t port);
    void serveOnAddress(const std::optional<KRIPAddress>& address, std::int64_t port,
                        std::shared_ptr<KRTCPSocketServerDelegate> delegate);
    void serveOnAddress(const std::optional<KRIPAddress>& address, std::int64_t port,
                        std::shared_ptr<KRTCPSocketServerDelegate> delegate, bool newThread);
    void internalServeOnData(const std::optional<KRIPAddress>& address, std::int64_t port,
                             std::shared_ptr<KRTCPSocketServerDelegate> delegate);
    void shutdownServer();

    ssize_t rawReadToData(void* destination, std::uint64_t length) override;
    ssize_t rawWriteData(const void* data, std::uint64_t length) override;

    int socketReadSelectWithTimeout(std::int32_t timeout) override;
    int socketWriteSelectWithTimeout(std::int32_t timeout) override;
    bool setBlocking(bool blocking) override;
    void setNoDelay();
    std::optional<std::string> remoteHost() const;
    std::int32_t remotePort() const { return port_; }
    std::int32_t fileDescriptor() const override { return socket_.load(); }
    bool isOpen() const override { return socketState_.load() == 1; }
    std::int32_t socketState() const { return socketState_.load(); }
    void close() override;

    const std::optional<KRIPAddress>& remoteAddress() const { return remoteAddress_; }
    void setRemoteAddress(std::optional<KRIPAddress> address) { remoteAddress_ = std::move(address); }

private:
    ssize_t sendSome(const void* data, std::size_t length) override;
    bool finishConnect(int descriptor, const sockaddr* address, socklen_t length, std::int32_t timeout);
    int waitFor(short events, std::int32_t timeout);

    std::atomic<std::int32_t> socket_{0};
    std::atomic<std::int32_t> port_{0};
    std::optional<std::string> host_;
    std::atomic<std::int32_t> socketState_{0};
    bool nonBlocking_ = false;
    std::mutex activeMutex_;
    std::vector<std::int32_t> activeSockets_;
    std::mutex serveMutex_;  // guards wakePipe_ and the shutdown flag's write into it
    int wakePipe_[2] = {-1, -1};
    std::atomic<bool> shutdown_{false};
    std::optional<KRIPAddress> remoteAddress_;
};

} // namespace kr
