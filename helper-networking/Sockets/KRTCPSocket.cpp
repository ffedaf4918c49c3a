#include "helper-networking/Sockets/KRTCPSocket.hpp"

#include "helper-networking/Buffer/KRLog.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace kr {

namespace {

using Clock = std::chrono::steady_clock;

// Whole seconds left of `timeout` since `start`, truncated.
std::int64_t remainingSeconds(Clock::time_point start, std::int32_t timeout)
{
    const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<std::int64_t>(static_cast<double>(timeout) - elapsed);
}

bool retryable(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

} // namespace

std::shared_ptr<KRTCPSocket> KRTCPSocket::socket() { return std::make_shared<KRTCPSocket>(); }

std::shared_ptr<KRTCPSocket> KRTCPSocket::socketWithExistingSocket(std::int32_t descriptor,
                                                                   const std::optional<KRIPAddress>& address,
                                                                   std::int32_t port)
{
    return std::make_shared<KRTCPSocket>(descriptor, address, port);
}

KRTCPSocket::KRTCPSocket()
{
    // A send to a peer that has gone then fails with EPIPE instead of ending the process.
    ::signal(SIGPIPE, SIG_IGN);
}

KRTCPSocket::KRTCPSocket(std::int32_t descriptor, const std::optional<KRIPAddress>&, std::int32_t port)
    : KRTCPSocket()
{
    socket_ = descriptor;
    port_ = port;
    socketState_ = 1;
}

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
    if (!socketState_.compare_exchange_strong(expected, 2)) return;
    // Linux does not wake a thread blocked on a descriptor that is closed under it; a shutdown does.
    ::shutdown(socket_.load(), SHUT_RDWR);
    ::close(socket_.load());
    host_.reset();
    port_ = 0;
}

std::optional<std::string> KRTCPSocket::remoteHost() const { return host_; }

bool KRTCPSocket::connectToHost(const std::optional<std::string>& host, std::int32_t port)
{
    return connectToHost(host, port, 30);
}

bool KRTCPSocket::finishConnect(int descriptor, const sockaddr* address, socklen_t length, std::int32_t timeout)
{
    if (::connect(descriptor, address, length) != 0) {
        if (errno != EINPROGRESS) return false;
        pollfd entry{descriptor, POLLOUT, 0};
        int ready;
        do {
            ready = ::poll(&entry, 1, timeout > 0 ? timeout * 1000 : -1);
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0) return false;
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return false;
    }
    socketState_ = 1;
    return true;
}

bool KRTCPSocket::connectToHost(const std::optional<std::string>& host, std::int32_t port, std::int32_t timeout)
{
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) return false;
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
    address.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);

    if (!finishConnect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address, timeout))
        return fail();
    host_ = *host;
    port_ = port;
    return true;
}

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
    inet->sin_port = htons(static_cast<std::uint16_t>(port));
    if (!finishConnect(descriptor, reinterpret_cast<const sockaddr*>(inet), sizeof(sockaddr_in), timeout)) {
        ::close(descriptor);
        return false;
    }
    port_ = port;
    return true;
}

bool KRTCPSocket::listenOnAddress(const std::optional<KRIPAddress>& address, std::int64_t port)
{
    if (port < 0 || port > 65535) return false;
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) return false;
    socket_ = descriptor;
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_ANY);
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
        std::lock_guard lock(serveMutex_);
        if (wakePipe_[0] < 0 && ::pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
            wakePipe_[0] = wakePipe_[1] = -1;
            return;
        }
        wakeRead = wakePipe_[0];
    }
    const int listening = socket_.load();
    while (!shutdown_.load()) {
        pollfd entries[2] = {{listening, POLLIN, 0}, {wakeRead, POLLIN, 0}};
        if (::poll(entries, 2, -1) <= 0) continue;
        if (!(entries[0].revents & POLLIN)) continue;
        const int accepted = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0) continue;
        auto client = socketWithExistingSocket(accepted, std::nullopt, 0);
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
    shutdown_ = true;
    if (wakePipe_[1] >= 0) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t written = ::write(wakePipe_[1], &byte, 1);
    }
}

std::int64_t KRTCPSocket::readData(std::uint32_t length, std::uint8_t* destination)
{
    if (!isOpen()) return -1;
    if (!pending_.empty()) {
        const auto count = std::min<std::size_t>(length, pending_.size());
        std::memcpy(destination, pending_.data(), count);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
        return static_cast<std::int64_t>(count);
    }
    const ssize_t count = ::recv(socket_.load(), destination, length, MSG_DONTWAIT);
    if (count > 0) return count;
    if (count == 0) {
        close();
        return -1;
    }
    if (retryable(errno) || errno == EINTR) return 0;
    krLog(std::string("Socket read error: ") + std::strerror(errno));
    return -1;
}

std::int64_t KRTCPSocket::readData(std::uint32_t length, KRBuffer& buffer)
{
    std::vector<std::uint8_t> scratch(length);
    const std::int64_t count = readData(length, scratch.data());
    if (count > 0 && !buffer.writeRawData(scratch.data(), count))
        krLog("Error: Socket data could not be written to buffer");
    return count;
}

int KRTCPSocket::waitFor(short events, std::int32_t timeout)
{
    pollfd entry{socket_.load(), events, 0};
    return ::poll(&entry, 1, timeout > 0 ? timeout * 1000 : -1);
}

int KRTCPSocket::socketReadSelectWithTimeout(std::int32_t timeout) { return waitFor(POLLIN, timeout); }

int KRTCPSocket::socketWriteSelectWithTimeout(std::int32_t timeout) { return waitFor(POLLOUT, timeout); }

std::shared_ptr<KRBuffer> KRTCPSocket::readDataTerminatedBy(const void* terminator, std::int32_t terminatorLength,
                                                            std::int32_t timeout)
{
    if (!isOpen()) return nullptr;
    auto buffer = KRBuffer::make(KRBuffer::defaultSize);
    if (!buffer) return nullptr;
    const auto start = Clock::now();
    // What was collected goes back in front of the pending bytes when the read ends empty-handed.
    auto keep = [&] {
        if (auto collected = buffer->rawData()) pending_.insert(pending_.begin(), collected->begin(), collected->end());
        return nullptr;
    };
    for (;;) {
        if (pending_.empty()) {
            std::int32_t wait = 0;
            if (timeout > 0) {
                const auto remaining = remainingSeconds(start, timeout);
                if (remaining < 1) return keep();
                wait = static_cast<std::int32_t>(remaining);
            }
            const int ready = socketReadSelectWithTimeout(wait);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return keep();
        }
        const std::int64_t count = readData(1, *buffer);
        if (count < 0) return nullptr;
        if (count == 0) continue;
        if (buffer->terminatedWithBytes(terminator, terminatorLength)) return buffer;
    }
}

std::shared_ptr<KRBuffer> KRTCPSocket::readDataTerminatedByString(const std::string& terminator, std::int32_t timeout)
{
    return readDataTerminatedBy(terminator.data(), static_cast<std::int32_t>(terminator.size()), timeout);
}

std::optional<std::string> KRTCPSocket::readStringTerminatedBy(const std::string& terminator, std::int32_t timeout)
{
    auto buffer = readDataTerminatedByString(terminator, timeout);
    if (!buffer) return std::nullopt;
    return buffer->readString();
}

std::optional<std::string> KRTCPSocket::readLineWithTimeout(std::int32_t timeout)
{
    return readStringTerminatedBy("\n", timeout);
}

std::shared_ptr<KRBuffer> KRTCPSocket::readDataUntilCloseWithTimeout(std::int32_t timeout, std::int64_t maxLength)
{
    if (!isOpen()) return nullptr;
    auto buffer = KRBuffer::make(maxLength > 0 ? maxLength : KRBuffer::defaultSize);
    if (!buffer) return nullptr;
    for (;;) {
        if (pending_.empty()) {
            const int ready = socketReadSelectWithTimeout(timeout);
            if (ready < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (ready <= 0) break;
        }
        if (readData(static_cast<std::uint32_t>(buffer->availableLength()), *buffer) < 0) break;
        if (buffer->availableLength() == 0) break;
    }
    if (buffer->length() < 1) return nullptr;
    return buffer;
}

ssize_t KRTCPSocket::rawReadToData(void* destination, std::uint64_t length)
{
    return ::recv(socket_.load(), destination, length, MSG_DONTWAIT);
}

ssize_t KRTCPSocket::rawWriteData(const void* data, std::uint64_t length)
{
    return ::send(socket_.load(), data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
}

bool KRTCPSocket::sendString(const std::string& text) { return sendString(text, 300); }

bool KRTCPSocket::sendString(const std::string& text, std::int32_t timeout)
{
    return sendRawData(text.data(), static_cast<std::int32_t>(text.size()), true, timeout) ==
           static_cast<std::int64_t>(text.size());
}

std::int64_t KRTCPSocket::sendRawData(const void* data, std::int32_t length, bool waitForAll)
{
    return sendRawData(data, length, waitForAll, 300);
}

std::int64_t KRTCPSocket::sendRawData(const void* data, std::int32_t length, bool waitForAll, std::int32_t timeout)
{
    if (data == nullptr) return 0;
    if (!isOpen()) return -1;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    const auto start = Clock::now();
    std::int64_t sent = 0;
    for (;;) {
        const ssize_t count =
            ::send(socket_.load(), bytes + sent, static_cast<std::size_t>(length - sent), MSG_NOSIGNAL);
        if (count >= 0) {
            sent += count;
        } else if (!retryable(errno) && errno != EINTR) {
            return -1;
        }
        if (!waitForAll || sent >= length) return sent;
        const auto remaining = remainingSeconds(start, timeout);
        if (remaining < 1) return sent;
        // Waits for room instead of retrying at once, which would spin a CPU for the whole time-out.
        if (count < 0) socketWriteSelectWithTimeout(static_cast<std::int32_t>(remaining));
    }
}

std::int64_t KRTCPSocket::sendBuffer(KRBuffer& buffer) { return sendBuffer(buffer, false); }

std::int64_t KRTCPSocket::sendBuffer(KRBuffer& buffer, bool waitForAll)
{
    if (!isOpen()) return -1;
    const auto bytes = buffer.rawData();
    if (!bytes) return 0;
    std::size_t sent = 0;
    while (sent < bytes->size()) {
        const ssize_t count = ::send(socket_.load(), bytes->data() + sent, bytes->size() - sent, MSG_NOSIGNAL);
        if (count > 0) {
            buffer.removeData(count);
            sent += static_cast<std::size_t>(count);
        } else if (count < 0 && !retryable(errno) && errno != EINTR) {
            krLog(std::string("Socket write error: ") + std::strerror(errno));
            return -1;
        }
        if (!waitForAll) break;
        if (count < 0) socketWriteSelectWithTimeout(0);
    }
    return static_cast<std::int64_t>(sent);
}

bool KRTCPSocket::setBlocking(bool blocking)
{
    const int descriptor = socket_.load();
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0) return false;
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (::fcntl(descriptor, F_SETFL, wanted) < 0) return false;
    nonBlocking_ = !blocking;
    return true;
}

void KRTCPSocket::setNoDelay()
{
    const int on = 1;
    ::setsockopt(socket_.load(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

} // namespace kr
