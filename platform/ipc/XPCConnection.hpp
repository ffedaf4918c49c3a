#pragma once

#include "platform/foundation/PropertyList.hpp"
#include "platform/security/SecCode.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform {

class DispatchQueue;

// One end of a command-channel connection over a Unix stream socket (frames in XPCFrame.hpp).
//
// A connection starts suspended: set the handlers, then resume(). Incoming requests reach the
// exported handler one at a time on the connection's serial delivery queue; replies and
// error handlers run on its reply queue, so a request handler may itself send and wait.
// Interruption (the peer ended or broke the stream) and invalidation are reported once each
// on the delivery queue; afterwards the connection drops its handlers and anything they hold.
// While resumed and valid the connection keeps itself alive.
//
// On the serving side everything read must have been written by the peer's own process (the
// kernel names each writer; a listener's sockets ask for that) and no frame may carry
// descriptors; with each request the peer's process is checked again to still run and alone
// hold its end of the socket. Otherwise the connection ends as if the peer had broken it.
class XPCConnection : public std::enable_shared_from_this<XPCConnection> {
public:
    // The service is a root service: the peer listening on it must run as root.
    static constexpr std::uint32_t privileged = 4096;

    using ReplyBlock = std::function<void(PropertyList reply)>;
    // `message` is absent when the request carried no body.
    using ExportedHandler = std::function<void(std::optional<PropertyList> message, ReplyBlock reply)>;

    // A client connection to $TAMBERLYN_RUN_DIR/<serviceName>.socket; connects on resume().
    static std::shared_ptr<XPCConnection> toService(std::string serviceName, std::uint32_t options = 0);
    // A server-side connection over an accepted socket (taken over) and its peer's token
    // (whose pidfd it takes over too).
    static std::shared_ptr<XPCConnection> fromAcceptedSocket(int fd, AuditToken peer);

    ~XPCConnection();
    XPCConnection(const XPCConnection&) = delete;
    XPCConnection& operator=(const XPCConnection&) = delete;

    void setExportedHandler(ExportedHandler handler);
    void setInvalidationHandler(std::function<void()> handler);
    void setInterruptionHandler(std::function<void()> handler);
    // On a client connection: the peer must satisfy this requirement (checked at resume);
    // a peer that does not is never sent a message.
    void setCodeSigningRequirement(std::string requirement);

    void resume();
    void invalidate();

    // Sends a request. With a reply block the peer is asked to answer and the block gets the
    // reply; without one nothing comes back. `error` runs instead of the reply when the
    // connection is or becomes invalid first. Never blocks.
    void send(PropertyList message, ReplyBlock reply, std::function<void()> error);

    // The peer's credentials from the kernel; nothing before a client has connected. A client
    // that checks its service (privileged or with a requirement) holds the serving program's,
    // from its greeting; otherwise those of the socket's listener.
    std::optional<AuditToken> auditToken() const;
    std::optional<uid_t> effectiveUserIdentifier() const;
    // On the serving side: the peer's process still runs and no other process holds its end
    // of the socket (SocketHolders.hpp).
    bool peerHoldsItsEndAlone();
    std::optional<gid_t> effectiveGroupIdentifier() const;
    const std::string& serviceName() const { return serviceName_; }
    // Requests are numbered from 1 as they are read whole from the socket: how many have been
    // read so far, and, called from the exported handler, the number of the one it handles
    // (0 elsewhere).
    std::uint64_t requestsRead() const { return requestsRead_.load(); }
    std::uint64_t requestBeingHandled() const { return handling_.load(); }
    bool isValid() const;

private:
    struct Pending {
        ReplyBlock reply;
        std::function<void()> error;
    };
    enum class State { suspended, resumed, invalid };

    XPCConnection(std::string serviceName, std::uint32_t options, int fd, std::optional<AuditToken> peer);
    bool connectAndCheckPeer();
    void startReader();
    void readLoop();
    void checkPeerSoon();
    void handleFrame(struct XPCFrame frame);
    void writeFrame(Data bytes);
    void end(bool interrupted);

    const std::string serviceName_;
    const std::uint32_t options_;
    std::shared_ptr<DispatchQueue> deliveryQueue_;
    std::shared_ptr<DispatchQueue> replyQueue_;
    std::shared_ptr<DispatchQueue> sendQueue_;

    mutable std::mutex mutex_;
    State state_ = State::suspended;
    int fd_ = -1;
    bool readerRunning_ = false;
    bool accepted_ = false;
    std::optional<std::uint32_t> peerSocket_;
    enum class HolderCheck { idle, running, again } holderCheck_ = HolderCheck::idle;
    bool invalidatedHere_ = false;
    std::optional<AuditToken> peer_;
    std::optional<std::string> requirement_;
    ExportedHandler exported_;
    std::function<void()> invalidationHandler_;
    std::function<void()> interruptionHandler_;
    std::map<std::int64_t, Pending> pending_;
    std::int64_t nextId_ = 1;
    std::atomic<std::uint64_t> requestsRead_{0};
    std::atomic<std::uint64_t> handling_{0};
};

// The peer's credentials and a pidfd pinning it, taken from a connected Unix socket; the
// caller owns the pidfd. Nothing when the kernel gives no credentials or no pidfd. On a
// client socket these name whoever called listen(), which under socket activation is the
// service manager, not the serving program.
std::optional<AuditToken> peerAuditToken(int fd);

// The serving program's first frame on every accepted socket: a reply with id 0 and no body,
// which no request waits for. The kernel stamps it with the writer's credentials, and so the
// client learns who serves it, whoever made the listening socket.
bool sendServiceGreeting(int fd);

} // namespace platform
