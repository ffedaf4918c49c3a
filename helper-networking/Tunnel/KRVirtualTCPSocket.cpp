#include "helper-networking/Tunnel/KRVirtualTCPSocket.hpp"

#include "helper-networking/Buffer/KRLog.hpp"
#include "helper-networking/Tunnel/KRVirtualDNS.hpp"
#include "helper-networking/Tunnel/KRVirtualNetworkInterface.hpp"

#include <lwip/sockets.h>

#include <arpa/inet.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace kr {

namespace {

using Clock = std::chrono::steady_clock;

bool retryable(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

std::int64_t remainingSeconds(Clock::time_point start, std::int32_t timeout)
{
    return timeout - std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
}

} // namespace

KRVirtualTCPSocket::~KRVirtualTCPSocket() { close(); }

bool KRVirtualTCPSocket::connectTo(const std::optional<KRIPAddress>& address, std::int32_t port, std::int32_t timeout)
{
    if (!address || !address->isValid() || port < 0) return false;
    const int socket = lwip_socket(AF_INET, SOCK_STREAM, 0);
    if (socket < 0) return false;
    socket_.store(socket);
    setBlocking(false);
    auto fail = [&] {
        lwip_close(socket);
        return false;
    };
    // The stack socket is IPv4, so an IPv6 peer fails at the connect.
    sockaddr_storage peer{};
    socklen_t peerLength = 0;
    if (!address->toLinuxSockAddr(peer, peerLength)) return fail();
    reinterpret_cast<sockaddr_in*>(&peer)->sin_port = htons(static_cast<u16_t>(port));
    if (lwip_connect(socket, reinterpret_cast<sockaddr*>(&peer), 16) != 0) {
        if (errno != EINPROGRESS) return fail();
        const int ready = waitFor(POLLOUT, timeout);
        if (ready <= 0) return fail();
        int error = 0;
        socklen_t length = sizeof error;
        if (lwip_getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return fail();
    }
    state_.store(1);
    setRemoteIPAddress(address);
    remotePort_.store(static_cast<std::uint16_t>(port));
    return true;
}

std::optional<KRIPAddress> KRVirtualTCPSocket::remoteIPAddress() const
{
    std::lock_guard lock(addressMutex_);
    return remoteIPAddress_;
}

void KRVirtualTCPSocket::setRemoteIPAddress(std::optional<KRIPAddress> address)
{
    std::lock_guard lock(addressMutex_);
    remoteIPAddress_ = std::move(address);
}

int KRVirtualTCPSocket::waitFor(short events, std::int32_t timeout)
{
    pollfd entry{socket_.load(), events, 0};
    const int ready = lwip_poll(&entry, 1, timeout > 0 ? timeout * 1000 : -1);
    // The stack reports a failed connect as an error event: writable, with SO_ERROR to read.
    return ready;
}

int KRVirtualTCPSocket::socketReadSelectWithTimeout(std::int32_t timeout) { return waitFor(POLLIN, timeout); }

int KRVirtualTCPSocket::socketWriteSelectWithTimeout(std::int32_t timeout) { return waitFor(POLLOUT, timeout); }

std::int64_t KRVirtualTCPSocket::readData(std::uint32_t length, std::uint8_t* destination)
{
    if (!isOpen()) return -1;
    if (!pending_.empty()) {
        const auto count = std::min<std::size_t>(length, pending_.size());
        std::memcpy(destination, pending_.data(), count);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
        return static_cast<std::int64_t>(count);
    }
    const ssize_t count = lwip_recv(socket_.load(), destination, length, MSG_DONTWAIT);
    if (count > 0) return count;
    if (count == 0) {
        close();
        return -1;
    }
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
}

std::int64_t KRVirtualTCPSocket::readData(std::uint32_t length, KRBuffer& buffer)
{
    std::vector<std::uint8_t> scratch(length);
    const std::int64_t count = readData(length, scratch.data());
    if (count > 0 && !buffer.writeRawData(scratch.data(), count)) krLog("Error: Socket data could not be written to buffer");
    return count;
}

std::shared_ptr<KRBuffer> KRVirtualTCPSocket::readDataTerminatedBy(const void* terminator, std::int32_t terminatorLength,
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
            if (ready < 0 && retryable(errno)) continue;
            if (ready <= 0) return keep();
        }
        // One byte at a time: what follows the terminator stays for the next read.
        const std::int64_t count = readData(1, *buffer);
        if (count < 0) return nullptr;
        if (count > 0 && buffer->terminatedWithBytes(terminator, terminatorLength)) return buffer;
        if (buffer->availableLength() == 0) return keep();
    }
}

std::shared_ptr<KRBuffer> KRVirtualTCPSocket::readDataTerminatedByString(const std::string& terminator, std::int32_t timeout)
{
    return readDataTerminatedBy(terminator.data(), static_cast<std::int32_t>(terminator.size()), timeout);
}

std::optional<std::string> KRVirtualTCPSocket::readStringTerminatedBy(const std::string& terminator, std::int32_t timeout)
{
    auto buffer = readDataTerminatedByString(terminator, timeout);
    if (!buffer) return std::nullopt;
    return buffer->readString();
}

std::optional<std::string> KRVirtualTCPSocket::readLineWithTimeout(std::int32_t timeout)
{
    return readStringTerminatedBy("\n", timeout);
}

std::shared_ptr<KRBuffer> KRVirtualTCPSocket::readDataUntilCloseWithTimeout(std::int32_t timeout, std::int64_t maxLength)
{
    if (!isOpen()) return nullptr;
    auto buffer = KRBuffer::make(maxLength > 0 ? maxLength : KRBuffer::defaultSize);
    if (!buffer) return nullptr;
    for (;;) {
        if (pending_.empty()) {
            const int ready = socketReadSelectWithTimeout(timeout);
            if (ready < 0 && retryable(errno)) continue;
            if (ready <= 0) break;
        }
        if (readData(static_cast<std::uint32_t>(buffer->availableLength()), *buffer) < 0) break;
        if (buffer->availableLength() == 0) break;
    }
    if (buffer->length() < 1) return nullptr;
    return buffer;
}

ssize_t KRVirtualTCPSocket::rawReadToData(void* destination, std::uint64_t length)
{
    return lwip_recv(socket_.load(), destination, length, MSG_DONTWAIT);
}

ssize_t KRVirtualTCPSocket::rawWriteData(const void* data, std::uint64_t length)
{
    return lwip_send(socket_.load(), data, length, MSG_DONTWAIT);
}

bool KRVirtualTCPSocket::sendString(const std::string& text) { return sendString(text, 300); }

bool KRVirtualTCPSocket::sendString(const std::string& text, std::int32_t timeout)
{
    return sendRawData(text.data(), static_cast<std::int32_t>(text.size()), true, timeout) ==
           static_cast<std::int64_t>(text.size());
}

std::int64_t KRVirtualTCPSocket::sendRawData(const void* data, std::int32_t length, bool waitForAll)
{
    return sendRawData(data, length, waitForAll, 300);
}

std::int64_t KRVirtualTCPSocket::sendRawData(const void* data, std::int32_t length, bool waitForAll, std::int32_t timeout)
{
    if (data == nullptr) return 0;
    if (!isOpen()) return -1;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    const auto start = Clock::now();
    std::int64_t sent = 0;
    for (;;) {
        const ssize_t count = lwip_send(socket_.load(), bytes + sent, static_cast<std::size_t>(length - sent), 0);
        if (count >= 0) sent += count;
        else if (!retryable(errno)) return -1;
        if (!waitForAll || sent >= length) return sent;
        const auto remaining = remainingSeconds(start, timeout);
        if (remaining < 1) return sent;
        // Waits for room instead of retrying at once, which would spin for the whole time-out.
        if (count < 0) socketWriteSelectWithTimeout(static_cast<std::int32_t>(remaining));
    }
}

std::int64_t KRVirtualTCPSocket::sendBuffer(KRBuffer& buffer) { return sendBuffer(buffer, false); }

std::int64_t KRVirtualTCPSocket::sendBuffer(KRBuffer& buffer, bool waitForAll)
{
    if (!isOpen()) return -1;
    const auto bytes = buffer.rawData();
    if (!bytes) return 0;
    std::size_t sent = 0;
    while (sent < bytes->size()) {
        const ssize_t count = lwip_send(socket_.load(), bytes->data() + sent, bytes->size() - sent, 0);
        if (count > 0) {
            buffer.removeData(count);
            sent += static_cast<std::size_t>(count);
        } else if (count < 0 && !retryable(errno)) {
            krLog(std::string("Socket write error: ") + std::strerror(errno));
            return -1;
        }
        if (!waitForAll) break;
        if (count < 0) socketWriteSelectWithTimeout(0);
    }
    return static_cast<std::int64_t>(sent);
}

bool KRVirtualTCPSocket::setBlocking(bool blocking)
{
    const int socket = socket_.load();
    const int flags = lwip_fcntl(socket, F_GETFL, 0);
    if (flags < 0) return false;
    return lwip_fcntl(socket, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

bool KRVirtualTCPSocket::getBlocking() const
{
    const int flags = lwip_fcntl(socket_.load(), F_GETFL, 0);
    return flags >= 0 && !(flags & O_NONBLOCK);
}

void KRVirtualTCPSocket::close()
{
    std::int32_t connected = 1;
    if (!state_.compare_exchange_strong(connected, 2)) return;
    lwip_close(socket_.load());
    setRemoteIPAddress(std::nullopt);
    remotePort_.store(0);
}

std::optional<std::vector<KRIPAddress>> KRVirtualHost::_dnsLookup(const std::string& name, std::int64_t ipVersion)
{
    return virtualdns::lookup(name, ipVersion, KRVirtualNetworkInterface::dnsServers());
}

std::optional<KRIPAddress> KRVirtualHost::forcedLookupForIpVersion(std::int64_t ipVersion)
{
    const auto found = _dnsLookup(domainName(), ipVersion);
    if (!found || found->empty()) return std::nullopt;
    return found->front();
}

} // namespace kr
