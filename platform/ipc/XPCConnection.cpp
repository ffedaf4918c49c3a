#include "platform/ipc/XPCConnection.hpp"

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/Paths.hpp"
#include "platform/ipc/SocketHolders.hpp"
#include "platform/ipc/XPCFrame.hpp"
#include "platform/security/SystemLog.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif
#ifndef SO_PASSPIDFD
#define SO_PASSPIDFD 76
#endif
#ifndef SCM_PIDFD
#define SCM_PIDFD 0x04
#endif

namespace platform {

namespace {

bool readFully(int fd, std::uint8_t* into, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::recv(fd, into + done, size - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// What a peer sent, read on the serving side: every piece must have been written by the
// peer's own process (the kernel stamps each write, and one read never joins two writers'),
// and none may carry descriptors.
bool readFullyFromPeer(int fd, pid_t peer, std::uint8_t* into, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        struct iovec vector {into + done, size - done};
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct ucred)) + CMSG_SPACE(8 * sizeof(int))];
        struct msghdr message {};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        std::optional<pid_t> writer;
        bool descriptors = (message.msg_flags & MSG_CTRUNC) != 0;
        for (auto* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET) continue;
            if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(struct ucred))) {
                struct ucred stamped {};
                std::memcpy(&stamped, CMSG_DATA(c), sizeof stamped);
                writer = stamped.pid;
            } else if (c->cmsg_type == SCM_RIGHTS) {
                descriptors = true;
                const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (std::size_t i = 0; i < count; ++i) {
                    int passed;
                    std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
                    ::close(passed);
                }
            }
        }
        if (descriptors) {
            systemLog("A peer of the command channel passed descriptors: refused");
            return false;
        }
        if (writer != peer) {
            systemLog("A process other than the peer wrote to its command channel: refused");
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool writeFully(int fd, const std::uint8_t* from, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::send(fd, from + done, size - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool isValidServiceName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// A service started on demand cleans up after its last run before it serves.
constexpr int greetingTimeoutMs = 30000;

// The writer of the first bytes waiting on `fd` (the greeting), from the credentials the
// kernel stamped on them, with a pidfd pinning it. The bytes stay for the reader.
std::optional<AuditToken> greetingSender(int fd, int timeoutMs)
{
    struct pollfd wait {fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&wait, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return std::nullopt;
    char byte;
    struct iovec vector {&byte, 1};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct ucred)) + CMSG_SPACE(sizeof(int))];
    struct msghdr message {};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    do {
        got = ::recvmsg(fd, &message, MSG_PEEK | MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    std::optional<struct ucred> credentials;
    int pidfd = -1;
    if (got > 0)
        for (auto* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET) continue;
            if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(struct ucred))) {
                struct ucred stamped {};
                std::memcpy(&stamped, CMSG_DATA(c), sizeof stamped);
                credentials = stamped;
            } else if (c->cmsg_type == SCM_PIDFD && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
                std::memcpy(&pidfd, CMSG_DATA(c), sizeof pidfd);
            }
        }
    if (!credentials || credentials->pid <= 0 || (message.msg_flags & MSG_CTRUNC)) {
        if (pidfd >= 0) ::close(pidfd);
        return std::nullopt;
    }
    if (pidfd < 0) {
        // Kernels without SCM_PIDFD: pin the pid now. The serving end still being open means
        // its writer has not gone, so the pid was not reused in between.
        pidfd = static_cast<int>(::syscall(SYS_pidfd_open, credentials->pid, 0));
        if (pidfd < 0) return std::nullopt;
        struct pollfd again {fd, POLLIN, 0};
        if (::poll(&again, 1, 0) < 0 || (again.revents & (POLLHUP | POLLRDHUP))) {
            ::close(pidfd);
            return std::nullopt;
        }
        ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    }
    return AuditToken{credentials->pid, credentials->uid, credentials->gid, pidfd};
}

} // namespace

bool sendServiceGreeting(int fd)
{
    XPCFrame greeting;
    greeting.id = 0;
    greeting.kind = XPCFrame::Kind::reply;
    // An empty frame always encodes.
    const Data bytes = *greeting.encoded();
    // A fresh socket's buffer takes it at once; a peer that left already makes this fail.
    ssize_t sent;
    do {
        sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(bytes.size());
}

std::optional<AuditToken> peerAuditToken(int fd)
{
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.pid <= 0)
        return std::nullopt;
    int pidfd = -1;
    length = sizeof pidfd;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) != 0) {
        // Older kernels: pin the pid now. The socket still being connected means its peer has
        // not gone away, which is checked again after the descriptor exists.
        pidfd = static_cast<int>(::syscall(SYS_pidfd_open, credentials.pid, 0));
        if (pidfd < 0) return std::nullopt;
        struct ucred again {};
        length = sizeof again;
        char probe;
        ssize_t peeked = ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peeked == 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &again, &length) != 0 ||
            again.pid != credentials.pid) {
            ::close(pidfd);
            return std::nullopt;
        }
    }
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    return AuditToken{credentials.pid, credentials.uid, credentials.gid, pidfd};
}

XPCConnection::XPCConnection(std::string serviceName, std::uint32_t options, int fd, std::optional<AuditToken> peer)
    : serviceName_(std::move(serviceName)), options_(options),
      deliveryQueue_(DispatchQueue::create("com.corvantis.ipc.delivery")),
      replyQueue_(DispatchQueue::create("com.corvantis.ipc.reply")),
      sendQueue_(DispatchQueue::create("com.corvantis.ipc.send")), fd_(fd), peer_(peer)
{
}

std::shared_ptr<XPCConnection> XPCConnection::toService(std::string serviceName, std::uint32_t options)
{
    return std::shared_ptr<XPCConnection>(new XPCConnection(std::move(serviceName), options, -1, std::nullopt));
}

std::shared_ptr<XPCConnection> XPCConnection::fromAcceptedSocket(int fd, AuditToken peer)
{
    auto connection = std::shared_ptr<XPCConnection>(new XPCConnection({}, 0, fd, peer));
    connection->accepted_ = true;
    return connection;
}

bool XPCConnection::peerHoldsItsEndAlone()
{
    std::optional<std::uint32_t> socket;
    pid_t pid;
    int pidfd;
    {
        std::lock_guard lock(mutex_);
        if (!accepted_ || !peer_) return false;
        if (!peerSocket_ && fd_ >= 0) peerSocket_ = unixPeerInode(fd_);
        socket = peerSocket_;
        pid = peer_->pid;
        pidfd = peer_->pidfd;
    }
    // While its process runs, its pid names no other.
    struct pollfd ended {pidfd, POLLIN, 0};
    if (!socket || ::poll(&ended, 1, 0) != 0) return false;
    if (!aloneHoldsSocket(*socket, pid)) {
        systemLog("A peer of the command channel shares its socket with another process: refused");
        return false;
    }
    return true;
}

void XPCConnection::checkPeerSoon()
{
    {
        std::lock_guard lock(mutex_);
        if (holderCheck_ != HolderCheck::idle) {
            holderCheck_ = HolderCheck::again;
            return;
        }
        holderCheck_ = HolderCheck::running;
    }
    DispatchQueue::global(QoS::utility)->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        for (;;) {
            if (!self->isValid()) break;
            if (!self->peerHoldsItsEndAlone()) {
                self->end(true);
                break;
            }
            std::lock_guard lock(self->mutex_);
            if (self->holderCheck_ != HolderCheck::again) break;
            self->holderCheck_ = HolderCheck::running;
        }
        std::lock_guard lock(self->mutex_);
        self->holderCheck_ = HolderCheck::idle;
    });
}

XPCConnection::~XPCConnection()
{
    if (fd_ >= 0 && !readerRunning_) ::close(fd_);
    if (peer_ && peer_->pidfd >= 0) ::close(peer_->pidfd);
}

void XPCConnection::setExportedHandler(ExportedHandler handler)
{
    std::lock_guard lock(mutex_);
    if (state_ != State::invalid) exported_ = std::move(handler);
}

void XPCConnection::setInvalidationHandler(std::function<void()> handler)
{
    std::lock_guard lock(mutex_);
    if (state_ != State::invalid) invalidationHandler_ = std::move(handler);
}

void XPCConnection::setInterruptionHandler(std::function<void()> handler)
{
    std::lock_guard lock(mutex_);
    if (state_ != State::invalid) interruptionHandler_ = std::move(handler);
}

void XPCConnection::setCodeSigningRequirement(std::string requirement)
{
    std::lock_guard lock(mutex_);
    requirement_ = std::move(requirement);
}

std::optional<AuditToken> XPCConnection::auditToken() const
{
    std::lock_guard lock(mutex_);
    return peer_;
}

std::optional<uid_t> XPCConnection::effectiveUserIdentifier() const
{
    auto token = auditToken();
    if (!token) return std::nullopt;
    return token->euid;
}

std::optional<gid_t> XPCConnection::effectiveGroupIdentifier() const
{
    auto token = auditToken();
    if (!token) return std::nullopt;
    return token->egid;
}

bool XPCConnection::isValid() const
{
    std::lock_guard lock(mutex_);
    return state_ != State::invalid;
}

// Client side: connect, then make sure of who serves before anything is sent.
bool XPCConnection::connectAndCheckPeer()
{
    if (!isValidServiceName(serviceName_)) {
        systemLog("Invalid service name \"" + serviceName_ + "\"");
        return false;
    }
    auto path = (Paths::runDirectory() / (serviceName_ + ".socket")).string();
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        systemLog("Service socket path too long: " + path);
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    std::optional<std::string> requirement;
    {
        std::lock_guard lock(mutex_);
        requirement = requirement_;
    }
    const bool checked = (options_ & privileged) || requirement;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (checked) {
        // The greeting's credentials, stamped by the kernel, name the serving program.
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
        ::setsockopt(fd, SOL_SOCKET, SO_PASSPIDFD, &on, sizeof on);
    }
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ::close(fd);
        return false;
    }
    auto token = peerAuditToken(fd);
    if (!token) {
        ::close(fd);
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        fd_ = fd;
        peer_ = token;
    }
    if (!checked) return true;
    // Whoever made the socket of a root service is root, however it was started.
    if ((options_ & privileged) && token->euid != 0) {
        systemLog("The service \"" + serviceName_ + "\" is not run by root");
        return false;
    }
    auto server = greetingSender(fd, greetingTimeoutMs);
    if (!server) {
        systemLog("The service \"" + serviceName_ + "\" did not say who serves it");
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        if (peer_->pidfd >= 0) ::close(peer_->pidfd);
        peer_ = server;
    }
    if ((options_ & privileged) && server->euid != 0) {
        systemLog("The service \"" + serviceName_ + "\" is not run by root");
        return false;
    }
    if (requirement) {
        SecRequirementRef compiled;
        SecCodeRef code;
        std::string reason;
        PropertyList::Dictionary attributes{{kSecGuestAttributeAudit, server->data()}};
        if (SecRequirementCreateWithString(*requirement, kSecCSDefaultFlags, &compiled) != errSecSuccess ||
            SecCodeCopyGuestWithAttributes(nullptr, attributes, kSecCSDefaultFlags, &code) != errSecSuccess ||
            SecCodeCheckValidityWithErrors(code, kSecCSDefaultFlags, compiled, &reason) != errSecSuccess) {
            systemLog("The service \"" + serviceName_ + "\" fails its code-signing requirement: " + reason);
            return false;
        }
    }
    return true;
}

void XPCConnection::resume()
{
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::suspended) return;
    }
    bool client = fd_ < 0;
    if (client && !connectAndCheckPeer()) {
        end(false);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::suspended) return;
        state_ = State::resumed;
        readerRunning_ = true;
    }
    startReader();
}

void XPCConnection::startReader()
{
    std::thread([self = shared_from_this()] { self->readLoop(); }).detach();
}

void XPCConnection::readLoop()
{
    int fd;
    {
        std::lock_guard lock(mutex_);
        fd = fd_;
    }
    std::optional<pid_t> peer;
    if (accepted_) {
        std::lock_guard lock(mutex_);
        peer = peer_->pid;
    }
    // Reads no further than the frame under way, so nothing after it is taken from the socket.
    XPCFrameReader reader;
    Data chunk;
    for (;;) {
        XPCFrame frame;
        auto status = reader.next(frame);
        if (status == XPCFrameReader::Status::frame) {
            // A holder that came since the peer was checked (a descriptor that was in flight)
            // ends the connection. Whatever it writes is refused as it is read, so the scan of
            // every process's descriptors runs beside the requests rather than before each.
            if (peer && frame.kind == XPCFrame::Kind::request) checkPeerSoon();
            handleFrame(std::move(frame));
            continue;
        }
        // Without a readable id there is no one to answer.
        if (status == XPCFrameReader::Status::broken) break;
        chunk.resize(reader.missing());
        if (peer ? !readFullyFromPeer(fd, *peer, chunk.data(), chunk.size()) : !readFully(fd, chunk.data(), chunk.size()))
            break;
        reader.append(chunk);
    }
    end(true);
    // Closed on the send queue, so that no write still under way can reach a reused number.
    sendQueue_->sync([this] {
        std::lock_guard lock(mutex_);
        ::close(fd_);
        fd_ = -1;
        readerRunning_ = false;
    });
}

void XPCConnection::handleFrame(XPCFrame frame)
{
    if (frame.kind == XPCFrame::Kind::reply) {
        Pending pending;
        {
            std::lock_guard lock(mutex_);
            auto it = pending_.find(frame.id);
            if (it == pending_.end()) return;
            pending = std::move(it->second);
            pending_.erase(it);
        }
        replyQueue_->async([pending = std::move(pending), body = std::move(frame.body)]() mutable {
            if (body)
                pending.reply(std::move(*body));
            else if (pending.error)
                pending.error();
        });
        return;
    }
    std::weak_ptr<XPCConnection> weak = weak_from_this();
    auto id = frame.id;
    bool wait = frame.wait;
    const std::uint64_t number = requestsRead_.fetch_add(1) + 1;
    auto answered = std::make_shared<std::once_flag>();
    ReplyBlock reply = [weak, id, wait, answered](PropertyList body) {
        std::call_once(*answered, [&] {
            auto self = weak.lock();
            if (!self || !wait) return;
            XPCFrame answer;
            answer.id = id;
            answer.kind = XPCFrame::Kind::reply;
            answer.body = std::move(body);
            auto bytes = answer.encoded();
            if (!bytes) {
                // A reply without a body: the requester's error handler runs instead of a wait
                // that never ends.
                systemLog("A reply on the command channel cannot be encoded; the request is answered without one");
                answer.body.reset();
                bytes = answer.encoded();
            }
            if (bytes) self->writeFrame(std::move(*bytes));
        });
    };
    deliveryQueue_->async([weak, number, body = std::move(frame.body), reply = std::move(reply)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        ExportedHandler handler;
        {
            std::lock_guard lock(self->mutex_);
            // Messages that came before the peer ended are still handed over (the invalidation
            // is queued behind them); after our own invalidation nothing more is.
            if (self->state_ == State::invalid && self->invalidatedHere_) return;
            handler = self->exported_;
        }
        if (!handler) return;
        // The delivery queue is serial: one request is handled at a time.
        self->handling_.store(number);
        handler(std::move(body), std::move(reply));
        self->handling_.store(0);
    });
}

void XPCConnection::writeFrame(Data bytes)
{
    // What is sent while the connection is up goes out even when an invalidation follows at
    // once: the invalidation closes the stream behind it on the same queue.
    std::lock_guard lock(mutex_);
    if (state_ != State::resumed) return;
    sendQueue_->async([weak = weak_from_this(), bytes = std::move(bytes)] {
        auto self = weak.lock();
        if (!self) return;
        int fd;
        {
            std::lock_guard lock(self->mutex_);
            fd = self->fd_;
        }
        if (fd >= 0 && !writeFully(fd, bytes.data(), bytes.size())) self->end(true);
    });
}

void XPCConnection::send(PropertyList message, ReplyBlock reply, std::function<void()> error)
{
    XPCFrame frame;
    frame.kind = XPCFrame::Kind::request;
    frame.wait = static_cast<bool>(reply);
    frame.body = std::move(message);
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::resumed) frame.id = nextId_++;
    }
    // A message that cannot be encoded fails this send alone, as a broken connection would.
    std::optional<Data> bytes;
    if (frame.id != 0) {
        bytes = frame.encoded();
        if (!bytes) systemLog("A message on the command channel cannot be encoded and is not sent");
    }
    if (bytes) {
        std::lock_guard lock(mutex_);
        if (state_ == State::resumed) {
            if (reply) pending_.emplace(frame.id, Pending{std::move(reply), error});
            error = nullptr;
        }
    }
    if (error) {
        replyQueue_->async(std::move(error));
        return;
    }
    if (bytes) writeFrame(std::move(*bytes));
}

void XPCConnection::invalidate() { end(false); }

void XPCConnection::end(bool interrupted)
{
    std::map<std::int64_t, Pending> pending;
    std::function<void()> onInterruption, onInvalidation;
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::invalid) return;
        // Frames can only be waiting to go out on a connection that was up.
        const bool framesMayWait = state_ == State::resumed;
        state_ = State::invalid;
        invalidatedHere_ = !interrupted;
        pending.swap(pending_);
        onInterruption = std::move(interruptionHandler_);
        onInvalidation = std::move(invalidationHandler_);
        interruptionHandler_ = nullptr;
        invalidationHandler_ = nullptr;
        // The reader closes the descriptor when it leaves; waking it is enough here. Our own
        // invalidation wakes it only after the frames already sent have been written.
        if (fd_ >= 0) {
            if (interrupted || !framesMayWait) {
                ::shutdown(fd_, SHUT_RDWR);
            } else {
                // Weak: a connection already gone has closed its descriptor, and the queue must
                // not be where it ends.
                sendQueue_->async([weak = weak_from_this()] {
                    auto self = weak.lock();
                    if (!self) return;
                    std::lock_guard lock(self->mutex_);
                    if (self->fd_ >= 0) ::shutdown(self->fd_, SHUT_RDWR);
                });
            }
        }
    }
    for (auto& [id, entry] : pending)
        if (entry.error) replyQueue_->async(std::move(entry.error));
    deliveryQueue_->async([self = shared_from_this(), interrupted, onInterruption = std::move(onInterruption),
                           onInvalidation = std::move(onInvalidation)] {
        if (interrupted && onInterruption) onInterruption();
        if (onInvalidation) onInvalidation();
        ExportedHandler dropped;
        std::lock_guard lock(self->mutex_);
        dropped.swap(self->exported_);
    });
}

} // namespace platform
