#pragma once

#include "CorvantisCore/Sockets/TamberlynIPCDelegate.hpp"
#include "platform/security/SecCode.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {
class DispatchQueue;
class XPCConnection;
class XPCListener;
} // namespace platform

namespace corvantis {

class TamberlynIPCConnection;

// Serves a command-channel service: checks the code signature of every peer against the
// requirements built from the program's own signed "KRAllowedClients", wraps each accepted
// peer in a TamberlynIPCConnection whose delegate is the server, and relays commands and
// events to its own delegate.
class TamberlynIPCServer : public TamberlynIPCDelegate, public std::enable_shared_from_this<TamberlynIPCServer> {
protected:
    struct Passkey {};

public:
    // No service name: the program's signed "CFBundleIdentifier", else "com.corvantis.Tamberlyn2Helper".
    static std::shared_ptr<TamberlynIPCServer> create(std::shared_ptr<TamberlynIPCDelegate> delegate,
                                                      std::optional<std::string> serviceName = std::nullopt);
    TamberlynIPCServer(Passkey, std::shared_ptr<TamberlynIPCDelegate> delegate, std::optional<std::string> serviceName);
    ~TamberlynIPCServer() override;

    static std::optional<std::string> serverServiceName();
    static std::optional<IPCDictionary> getSignatureInfoDict();
    static std::optional<std::string> makeClientRequirement(bool limited);
    // The same, from a given signed information dictionary.
    static std::optional<std::string> makeClientRequirement(bool limited, const IPCDictionary& signatureInfo);
    bool checkClientCode(const platform::SecCodeRef& code, const std::string& requirement);

    // With block, runs the main loop (on the main thread) or waits (elsewhere) until stop().
    void start(bool block);
    void stop();
    std::int64_t connectionCount() const;

    const std::optional<std::string>& serviceName() const { return serviceName_; }
    std::shared_ptr<TamberlynIPCDelegate> delegate() const;
    void setDelegate(std::shared_ptr<TamberlynIPCDelegate> delegate);
    std::optional<std::string> signatureRequirement() const;
    void setSignatureRequirement(std::optional<std::string> requirement);
    std::optional<std::string> lowSignatureRequirement() const;
    void setLowSignatureRequirement(std::optional<std::string> requirement);
    bool allowLimitedAccessConnections() const { return allowLimitedAccessConnections_; }
    void setAllowLimitedAccessConnections(bool allow) { allowLimitedAccessConnections_ = allow; }
    bool checkFlagsAndEntitlements() const { return checkFlagsAndEntitlements_; }
    void setCheckFlagsAndEntitlements(bool check) { checkFlagsAndEntitlements_ = check; }

    // The full check again, for a peer that has full access, before a command that needs it:
    // code it loaded or a debugger that attached since the accept ends its connection.
    bool recheckFullAccess(const std::shared_ptr<TamberlynIPCConnection>& connection);

    // The accept decision for a new peer.
    bool listener(const std::shared_ptr<platform::XPCListener>& listener,
                  const std::shared_ptr<platform::XPCConnection>& connection);

    bool validateCommand(const std::string& command, const IPCDictionary& data) override;
    std::optional<IPCDictionary> processCommand(const std::string& command, const IPCDictionary& data,
                                                const std::shared_ptr<TamberlynIPCConnection>& sender) override;
    void clientConnected(const std::shared_ptr<TamberlynIPCConnection>& connection) override;
    void clientDisconnected(const std::shared_ptr<TamberlynIPCConnection>& connection) override;

private:
    std::optional<platform::SecCodeRef> peerCode(const platform::XPCConnection& connection);

    const std::optional<std::string> serviceName_;
    std::vector<std::shared_ptr<TamberlynIPCConnection>> connections_; // only on connectionsQueue_
    mutable std::mutex mutex_; // guards the fields below that owners may set at any time
    std::shared_ptr<platform::XPCListener> listener_;
    bool blocking_ = false;
    bool stopRequested_ = false;
    std::condition_variable stopped_;
    std::shared_ptr<TamberlynIPCDelegate> delegate_;
    std::optional<std::string> signatureRequirement_;
    std::optional<std::string> lowSignatureRequirement_;
    std::atomic<bool> allowLimitedAccessConnections_{false};
    std::atomic<bool> checkFlagsAndEntitlements_{true};
    std::shared_ptr<platform::DispatchQueue> connectionsQueue_;
};

} // namespace corvantis
