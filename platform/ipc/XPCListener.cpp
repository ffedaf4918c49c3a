#include "platform/ipc/XPCListener.hpp"

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/Paths.hpp"
#include "platform/ipc/XPCConnection.hpp"
#include "platform/launch/SocketActivation.hpp"
#include "platform/security/SystemLog.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {

// Accepted sockets inherit this, and the kernel then stamps every write of a peer, even one
// made before the accept, with the writer's credentials (XPCConnection.hpp).
bool passCredentials(int fd)
{
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0) return true;
    systemLog(std::string("Cannot have the writers of the command channel named: ") + std::strerror(errno));
    return false;
}

} // namespace

XPCListener::XPCListener(std::string serviceName) : serviceName_(std::move(serviceName)) {}

std::shared_ptr<XPCListener> XPCListener::forService(std::string serviceName)
{
    return std::shared_ptr<XPCListener>(new XPCListener(std::move(serviceName)));
}

XPCListener::~XPCListener()
{
    if (fd_ >= 0 && !running_) ::close(fd_);
    if (wakeFd_ >= 0 && !running_) ::close(wakeFd_);
}

void XPCListener::setDelegate(Delegate delegate)
{
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

bool XPCListener::isListening() const
{
    std::lock_guard lock(mutex_);
    return running_ && !invalid_;
}

bool XPCListener::bindSocket()
{
    if (serviceName_.empty() || serviceName_ == "." || serviceName_ == ".." ||
        serviceName_.find('/') != std::string::npos) {
        systemLog("Invalid service name \"" + serviceName_ + "\"");
        return false;
    }
    // Under systemd the socket unit owns the socket: serve the one it passed, never unlink it.
    if (auto passed = SocketActivation::takeListeningUnixSocket(serviceName_)) {
        int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd < 0) {
            ::close(*passed);
            return false;
        }
        ::fcntl(*passed, F_SETFD, FD_CLOEXEC);
        if (!passCredentials(*passed)) {
            ::close(*passed);
            ::close(wakeFd);
            return false;
        }
        std::lock_guard lock(mutex_);
        fd_ = *passed;
        wakeFd_ = wakeFd;
        socketPath_.clear();
        socketInode_ = 0;
        return true;
    }
    auto folder = Paths::runDirectory();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    auto path = (folder / (serviceName_ + ".socket")).string();
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        systemLog("Service socket path too long: " + path);
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            systemLog("Not replacing " + path + ": it is no socket");
            return false;
        }
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool answers = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (probe >= 0) ::close(probe);
        if (answers) {
            systemLog("The service \"" + serviceName_ + "\" is already served at " + path);
            return false;
        }
        ::unlink(path.c_str());
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (!passCredentials(fd) || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0666) != 0 || ::listen(fd, 64) != 0) {
        systemLog("Cannot listen at " + path + ": " + std::strerror(errno));
        ::close(fd);
        return false;
    }
    struct stat mine {};
    ::stat(path.c_str(), &mine);
    int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        ::close(fd);
        ::unlink(path.c_str());
        return false;
    }
    std::lock_guard lock(mutex_);
    fd_ = fd;
    wakeFd_ = wakeFd;
    socketPath_ = path;
    socketInode_ = mine.st_ino;
    return true;
}

void XPCListener::resume()
{
    {
        std::lock_guard lock(mutex_);
        if (invalid_) return;
        suspended_ = false;
        if (started_) {
            if (wakeFd_ >= 0) {
                std::uint64_t one = 1;
                [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
            }
            return;
        }
        started_ = true;
    }
    if (!bindSocket()) return;
    {
        std::lock_guard lock(mutex_);
        if (invalid_) {
            ::close(fd_);
            ::close(wakeFd_);
            fd_ = wakeFd_ = -1;
            if (!socketPath_.empty()) ::unlink(socketPath_.c_str());
            return;
        }
        running_ = true;
    }
    std::thread([self = shared_from_this()] { self->acceptLoop(); }).detach();
}

void XPCListener::suspend()
{
    std::lock_guard lock(mutex_);
    suspended_ = true;
    if (wakeFd_ >= 0) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
    }
}

void XPCListener::invalidate()
{
    std::lock_guard lock(mutex_);
    if (invalid_) return;
    invalid_ = true;
    if (wakeFd_ >= 0) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
    }
}

void XPCListener::acceptLoop()
{
    int fd, wakeFd;
    {
        std::lock_guard lock(mutex_);
        fd = fd_;
        wakeFd = wakeFd_;
    }
    for (;;) {
        bool suspended;
        {
            std::lock_guard lock(mutex_);
            if (invalid_) break;
            suspended = suspended_;
        }
        struct pollfd fds[2] = {{wakeFd, POLLIN, 0}, {fd, POLLIN, 0}};
        int n = ::poll(fds, suspended ? 1 : 2, -1);
        if (n < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            std::uint64_t value;
            [[maybe_unused]] auto r = ::read(wakeFd, &value, sizeof value);
            continue;
        }
        if (suspended || !(fds[1].revents & POLLIN)) continue;
        int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) continue;
        auto token = peerAuditToken(peer);
        if (!token || !sendServiceGreeting(peer)) {
            if (token) ::close(token->pidfd);
            ::close(peer);
            continue;
        }
        auto connection = XPCConnection::fromAcceptedSocket(peer, *token);
        // Each peer is checked on a worker of its own, so that no peer's check holds up another's.
        DispatchQueue::global(QoS::userInitiated)->async([weak = weak_from_this(), connection] {
            // Whoever else holds the peer's end could speak through it.
            if (!connection->peerHoldsItsEndAlone()) {
                connection->invalidate();
                return;
            }
            auto self = weak.lock();
            Delegate delegate;
            if (self) {
                std::lock_guard lock(self->mutex_);
                if (!self->invalid_) delegate = self->delegate_;
            }
            if (!delegate || !delegate(connection)) connection->invalidate();
        });
    }
    std::lock_guard lock(mutex_);
    ::close(fd_);
    ::close(wakeFd_);
    fd_ = wakeFd_ = -1;
    running_ = false;
    // Remove the socket only if it is still the one this listener made.
    struct stat current {};
    if (!socketPath_.empty() && ::lstat(socketPath_.c_str(), &current) == 0 && current.st_ino == socketInode_) ::unlink(socketPath_.c_str());
}

} // namespace platform
