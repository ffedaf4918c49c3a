#pragma once

#include "CorvantisCore/Sockets/TamberlynIPCDelegate.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform {
class DispatchQueue;
class XPCConnection;
} // namespace platform

namespace corvantis {

// One end of a command-channel connection: the application's client connection to a service,
// or the server's wrapper of an accepted peer. Requests are {"command": text, "content":
// dictionary}; every request that passes the format checks goes to the delegate.
//
// Commands arrive one at a time on the underlying connection's delivery queue; invalidation is
// handled on "com.corvantis.core.TamberlynIPC.cancelQueue", where the delegate hears
// clientDisconnected exactly once. Invalidation is final; the object keeps itself alive for
// 2 seconds afterwards for replies still in flight.
class TamberlynIPCConnection : public TamberlynIPCXPCProtocol,
                               public std::enable_shared_from_this<TamberlynIPCConnection> {
protected:
    struct Passkey {};

public:
    // A client connection to a service. With validateRequirement the service must run as root
    // and satisfy the requirement our bundle's "SMPrivilegedExecutables" names for that service;
    // without such a requirement the connection is refused (invalidated) rather than left unchecked.
    static std::shared_ptr<TamberlynIPCConnection> fromServiceName(const std::string& serviceName,
                                                                   std::shared_ptr<TamberlynIPCDelegate> delegate,
                                                                   bool validateRequirement);
    // Wraps a suspended connection and resumes it. `shouldLimitAccess` is in force before the
    // first message can be delivered.
    static std::shared_ptr<TamberlynIPCConnection> fromXPCConnection(std::shared_ptr<platform::XPCConnection> connection,
                                                                     std::shared_ptr<TamberlynIPCDelegate> delegate,
                                                                     bool validateRequirement,
                                                                     bool shouldLimitAccess = false);

    explicit TamberlynIPCConnection(Passkey);
    ~TamberlynIPCConnection() override;

    virtual std::shared_ptr<TamberlynIPCDelegate> delegate() const;
    virtual void setDelegate(std::shared_ptr<TamberlynIPCDelegate> delegate);
    virtual bool shouldLimitAccess() const;
    virtual void setShouldLimitAccess(bool limit);
    // Sends "ping" and waits up to 10 seconds for any reply.
    virtual bool isEstablished();
    virtual std::optional<std::uint32_t> userIdentifier() const;
    virtual std::optional<std::uint32_t> groupIdentifier() const;
    virtual std::optional<std::string> codeSigningRequirement();
    // Returns the reply only when waiting; a timeout below 1 waits without limit.
    virtual std::optional<IPCDictionary> send(const std::string& command, std::optional<IPCDictionary> data, bool wait,
                                              std::int64_t timeout);
    void message(std::optional<platform::PropertyList> message, std::function<void(IPCDictionary)> reply) override;
    virtual void connectionInvalidated();
    virtual void disconnect();

    void connectionEstablished();
    bool invalidated() const { return invalidated_.load(); }
    const std::shared_ptr<platform::XPCConnection>& connection() const { return connection_; }
    // The requests (by their number on the connection) that a passed full-access check covers:
    // every one read before that check began.
    bool fullAccessCheckCovers(std::uint64_t request) const { return request != 0 && request <= fullAccessCheckedThrough_.load(); }
    void fullAccessCheckPassed(std::uint64_t readBeforeIt)
    {
        auto known = fullAccessCheckedThrough_.load();
        while (known < readBeforeIt && !fullAccessCheckedThrough_.compare_exchange_weak(known, readBeforeIt)) {
        }
    }

protected:
    void setUp(std::shared_ptr<platform::XPCConnection> connection, std::shared_ptr<TamberlynIPCDelegate> delegate,
               bool validateRequirement, bool shouldLimitAccess);

private:
    std::shared_ptr<platform::XPCConnection> connection_;
    mutable std::mutex mutex_; // guards delegate_ and selfReference_
    std::shared_ptr<TamberlynIPCDelegate> delegate_;
    std::atomic<bool> invalidated_{false};
    std::shared_ptr<platform::DispatchQueue> cancelQueue_;
    std::atomic<bool> shouldLimitAccess_{false};
    std::atomic<std::uint64_t> fullAccessCheckedThrough_{0};
    std::shared_ptr<TamberlynIPCConnection> selfReference_;
};

} // namespace corvantis
