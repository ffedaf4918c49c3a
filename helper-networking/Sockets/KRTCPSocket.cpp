/*
 * Opens, connects and serves IPv4 descriptors for the reads and sends of the base class. Each
 * connect or listen makes a new descriptor, stores it in socket_ and turns it non-blocking, and
 * socketState_ becomes 1 only once that has worked. close() acts only in state 1 and moves it to
 * 2, so failed attempts close their own descriptor. A server loop polls the listening descriptor
 * together with a pipe, through which shutdownServer() wakes it from another thread.
 */
#include "helper-networking/Sockets/KRTCPSocket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace kr {

std::shared_ptr<KRTCPSocket> KRTCPSocket::socket() { return std::make_shared<KRTCPSocket>(); }

std::shared_ptr<KRTCPSocket> KRTCPSocket::socketWithExistingSocket(std::int32_t descriptor,
                                                                   const std::optional<KRIPAddress>& address,
                                                                   std::int32_t port)
{
    return std::make_shared<KRTCPSocket>(descriptor, address, port);
}

// Time-outs count the time gone, a terminator read reads on past a full buffer, and receive
// errors are logged.
KRTCPSocket::KRTCPSocket()
    : KRStreamSocket({.wholeSecondsGone = false, .fullBufferEndsTerminatorRead = false, .logsReadErrors = true})
{
    // A send to a peer that has gone then fails with EPIPE instead of ending the process.
    ::signal(SIGPIPE, SIG_IGN);
}

// Takes ownership of the descriptor: state 1 makes close() or the destructor close it. The
// descriptor's blocking mode is left as it came.
KRTCPSocket::KRTCPSocket(std::int32_t descriptor, const std::optional<KRIPAddress>&, std::int32_t port)
    : KRTCPSocket()
{
    socket_ = descriptor;
    port_ = port;
    socketState_ = 1;
}

// The wake pipe lasts until here rather than until close(), so a late shutdownServer() still
// writes to a pipe this object owns.
KRTCPSocket::~KRTCPSocket()
{
    close();
    for (int& end : wakePipe_) {
        if (end >= 0) ::close(end);
        end = -1;
    }
}

void KRTCPSocket::close()
{
    std::int32_t expected = 1;
    // Only the caller that moves the state from 1 to 2 goes on, so repeated or simultaneous calls
    // close the descriptor once. A socket never opened stops here too, which matters because
    // socket_ starts at 0, a valid descriptor number.
    if (!socketState_.compare_exchange_strong(expected, 2)) return;
    // Linux does not wake a thread blocked on a descriptor that is closed under it; a shutdown does.
    ::shutdown(socket_.load(), SHUT_RDWR);
    ::close(socket_.load());
    host_.reset();
    port_ = 0;
}

// Set only by a successful connectToHost and cleared by close().
std::optional<std::string> KRTCPSocket::remoteHost() const { return host_; }

bool KRTCPSocket::connectToHost(const std::optional<std::string>& host, std::int32_t port)
{
    return connectToHost(host, port, 30);
}

// Connects and sets the state to 1, or returns false and leaves closing the descriptor to the
// caller. The descriptor must already be non-blocking, or connect itself would wait and the
// time-out would not bound it.
bool KRTCPSocket::finishConnect(int descriptor, const sockaddr* address, socklen_t length, std::int32_t timeout)
{
    if (::connect(descriptor, address, length) != 0) {
        // A non-blocking connect normally reports EINPROGRESS; other errors are final.
        if (errno != EINPROGRESS) return false;
        pollfd entry{descriptor, POLLOUT, 0};
        int ready;
        do {
            // Seconds become milliseconds, so 5 gives 5000; 0 or less gives -1, which waits
            // without limit. A wait interrupted by a signal is started again.
            ready = ::poll(&entry, 1, timeout > 0 ? timeout * 1000 : -1);
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0) return false;
        // A failed connect also makes the descriptor ready, so SO_ERROR has to tell success (0)
        // from, say, a refused connection.
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return false;
    }
    socketState_ = 1;
    return true;
}

// The time-out covers the connect alone; the name lookup before it takes as long as the resolver
// needs.
bool KRTCPSocket::connectToHost(const std::optional<std::string>& host, std::int32_t port, std::int32_t timeout)
{
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) return false;
    // Stored before the connect because setBlocking works on socket_.
    socket_ = descriptor;
    auto fail = [descriptor] {
        ::close(descriptor);
        return false;
    };
    if (!setBlocking(false) || !host || host->empty() || port < 0 || port > 65535) return fail();

    // getaddrinfo is the thread-safe form of the IPv4 host lookup; a dotted quad is itself.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host->c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return fail();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // Only the first address found is tried. The hints limit the results to IPv4, which makes the
    // cast to sockaddr_in valid.
    address.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);

    if (!finishConnect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address, timeout))
        return fail();
    host_ = *host;
    port_ = port;
    return true;
}

// Like connectToHost, but with a numeric address: there is no lookup, and host_ is not set.
bool KRTCPSocket::connectTo(const std::optional<KRIPAddress>& address, std::int32_t port, std::int32_t timeout)
{
    if (!address || port < 0 || port > 65535) return false;
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) return false;
    socket_ = descriptor;
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (!setBlocking(false) || address->ipVersion() != 4 || !address->toLinuxSockAddr(storage, length)) {
        ::close(descriptor);
        return false;
    }
    auto* inet = reinterpret_cast<sockaddr_in*>(&storage);
    inet->sin_family = AF_INET;
    // The conversion fills in the address; the port comes from the argument, whose range check
    // above lets it fit 16 bits.
    inet->sin_port = htons(static_cast<std::uint16_t>(port));
    if (!finishConnect(descriptor, reinterpret_cast<const sockaddr*>(inet), sizeof(sockaddr_in), timeout)) {
        ::close(descriptor);
        return false;
    }
    port_ = port;
    return true;
}

// Without an address it listens on every local interface. On success the socket counts as open,
// and port_ holds the port actually bound.
bool KRTCPSocket::listenOnAddress(const std::optional<KRIPAddress>& address, std::int64_t port)
{
    if (port < 0 || port > 65535) return false;
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) return false;
    socket_ = descriptor;
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_ANY);
    // Each later step runs only while ok holds, so one cleanup below serves every failure.
    bool ok = setBlocking(false);
    if (ok && address) {
        sockaddr_storage storage{};
        socklen_t length = 0;
        ok = address->ipVersion() == 4 && address->toLinuxSockAddr(storage, length);
        if (ok) bound.sin_addr = reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr;
    }
    bound.sin_port = htons(static_cast<std::uint16_t>(port));
    ok = ok && ::bind(descriptor, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) == 0 &&
         ::listen(descriptor, 5) == 0;
    if (!ok) {
        ::close(descriptor);
        return false;
    }
    if (port == 0) {
        // The port the system chose, so that callers can connect to it.
        sockaddr_in actual{};
        socklen_t size = sizeof actual;
        if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&actual), &size) == 0) port = ntohs(actual.sin_port);
    }
    socketState_ = 1;
    port_ = static_cast<std::int32_t>(port);
    return true;
}

void KRTCPSocket::serveOnAddress(const std::optional<KRIPAddress>& address, std::int64_t port,
                                 std::shared_ptr<KRTCPSocketServerDelegate> delegate)
{
    serveOnAddress(address, port, std::move(delegate), true);
}

// With newThread false the call blocks until the server is shut down or fails to start. With true,
// the socket must be owned by a shared_ptr, since otherwise weak_from_this() yields null and the
// thread holds nothing.
void KRTCPSocket::serveOnAddress(const std::optional<KRIPAddress>& address, std::int64_t port,
                                 std::shared_ptr<KRTCPSocketServerDelegate> delegate, bool newThread)
{
    if (!newThread) {
        internalServeOnData(address, port, std::move(delegate));
        return;
    }
    // The serving thread holds the socket, so that dropping the last other reference cannot free it
    // under the loop.
    std::thread([this, self = weak_from_this().lock(), address, port, delegate = std::move(delegate)] {
        internalServeOnData(address, port, delegate);
    }).detach();
}

// Runs the accept loop on the calling thread and returns after shutdownServer(), or at once when
// listening or creating the pipe fails.
void KRTCPSocket::internalServeOnData(const std::optional<KRIPAddress>& address, std::int64_t port,
                                      std::shared_ptr<KRTCPSocketServerDelegate> delegate)
{
    {
        std::lock_guard lock(activeMutex_);
        activeSockets_.clear();
    }
    if (!listenOnAddress(address, port)) return;
    int wakeRead;
    {
        // Shares the mutex with shutdownServer(): a shutdown that comes first is seen by the
        // loop's flag test, and one that comes later finds the pipe and writes to it.
        std::lock_guard lock(serveMutex_);
        if (wakePipe_[0] < 0 && ::pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
            wakePipe_[0] = wakePipe_[1] = -1;
            return;
        }
        wakeRead = wakePipe_[0];
    }
    const int listening = socket_.load();
    while (!shutdown_.load()) {
        // The wake byte is never read, and the flag is never cleared, so the pipe only has to
        // interrupt a poll already waiting.
        pollfd entries[2] = {{listening, POLLIN, 0}, {wakeRead, POLLIN, 0}};
        if (::poll(entries, 2, -1) <= 0) continue;
        // A wake without a connection goes back to the flag test.
        if (!(entries[0].revents & POLLIN)) continue;
        const int accepted = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0) continue;
        // The peer's address is not recorded, so the client starts with port 0 and no host.
        auto client = socketWithExistingSocket(accepted, std::nullopt, 0);
        // The thread's reference keeps the client open during the callback. Unless the delegate
        // keeps a copy, the connection closes when the callback returns; with no delegate it
        // closes straight away.
        std::thread([delegate, client] {
            if (delegate) delegate->clientConnected(client);
        }).detach();
    }
    {
        std::lock_guard lock(activeMutex_);
        for (const auto descriptor : activeSockets_) ::close(descriptor);
        activeSockets_.clear();
    }
    close();
}

void KRTCPSocket::shutdownServer()
{
    std::lock_guard lock(serveMutex_);
    // The flag goes first, so the loop already sees it when the byte wakes it.
    shutdown_ = true;
    if (wakePipe_[1] >= 0) {
        const char byte = 0;
        // The result can be ignored: if the pipe is full, it is readable and wakes the loop
        // anyway.
        [[maybe_unused]] const ssize_t written = ::write(wakePipe_[1], &byte, 1);
    }
}

// Returns poll's own result. An error or hang-up also counts as ready, and the following read or
// send then reports it.
int KRTCPSocket::waitFor(short events, std::int32_t timeout)
{
    pollfd entry{socket_.load(), events, 0};
    return ::poll(&entry, 1, timeout > 0 ? timeout * 1000 : -1);
}

int KRTCPSocket::socketReadSelectWithTimeout(std::int32_t timeout) { return waitFor(POLLIN, timeout); }

int KRTCPSocket::socketWriteSelectWithTimeout(std::int32_t timeout) { return waitFor(POLLOUT, timeout); }

ssize_t KRTCPSocket::rawReadToData(void* destination, std::uint64_t length)
{
    // MSG_DONTWAIT keeps this from waiting even on a descriptor in blocking mode.
    return ::recv(socket_.load(), destination, length, MSG_DONTWAIT);
}

ssize_t KRTCPSocket::rawWriteData(const void* data, std::uint64_t length)
{
    return ::send(socket_.load(), data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Without MSG_DONTWAIT, whether this waits depends on the descriptor's mode.
ssize_t KRTCPSocket::sendSome(const void* data, std::size_t length)
{
    return ::send(socket_.load(), data, length, MSG_NOSIGNAL);
}

bool KRTCPSocket::setBlocking(bool blocking)
{
    if (!setDescriptorBlocking(socket_.load(), blocking)) return false;
    // Changed only after the descriptor itself has changed, so a failure leaves the two in
    // agreement.
    nonBlocking_ = !blocking;
    return true;
}

// Turns off Nagle's algorithm, so small writes go out without waiting for earlier data to be
// acknowledged.
void KRTCPSocket::setNoDelay()
{
    const int on = 1;
    ::setsockopt(socket_.load(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

} // namespace kr
