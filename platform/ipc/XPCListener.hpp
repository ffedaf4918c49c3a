#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace platform {

class XPCConnection;

// Listens on $TAMBERLYN_RUN_DIR/<serviceName>.socket (mode 0666: the peer check decides who is
// served). Each accepted peer is first sent the greeting that names the serving program
// (XPCConnection.hpp), then becomes a suspended XPCConnection carrying the peer's
// credentials and pidfd. A peer that does not alone hold its end of the socket is refused;
// any other is handed to the delegate on a worker of its own (peers are checked side by
// side, so the delegate runs concurrently for different peers); the delegate resumes it and
// answers true, or answers false and the connection is invalidated.
//
// A socket file left by an ended listener is replaced; one that still answers is not, and the
// listener then stays inert (logged). Invalidation removes the socket file if it is still ours.
class XPCListener : public std::enable_shared_from_this<XPCListener> {
public:
    using Delegate = std::function<bool(const std::shared_ptr<XPCConnection>& connection)>;

    static std::shared_ptr<XPCListener> forService(std::string serviceName);
    ~XPCListener();

    void setDelegate(Delegate delegate);
    // Starts listening (the first time) or accepting again after suspend().
    void resume();
    // Pending peers wait in the socket's backlog until resume().
    void suspend();
    void invalidate();

    const std::string& serviceName() const { return serviceName_; }
    // False before resume(), after invalidate(), and when the socket could not be made.
    bool isListening() const;

private:
    explicit XPCListener(std::string serviceName);
    bool bindSocket();
    void acceptLoop();

    const std::string serviceName_;
    mutable std::mutex mutex_;
    Delegate delegate_;
    int fd_ = -1;
    int wakeFd_ = -1;
    bool started_ = false;
    bool suspended_ = false;
    bool invalid_ = false;
    bool running_ = false;
    std::string socketPath_;
    unsigned long socketInode_ = 0;
};

} // namespace platform
