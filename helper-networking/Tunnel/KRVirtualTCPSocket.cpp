/*
 * Implements a TCP client over lwIP's socket calls and a host lookup that asks the tunnel's DNS
 * servers. connectTo() creates the stack socket, makes it non-blocking and waits for the
 * connection; the base class then reads and sends through the raw calls and select methods here.
 * state_ goes from 0 to 1 on a successful connect and to 2 on close, and it decides who may close
 * the socket number.
 */
#include "helper-networking/Tunnel/KRVirtualTCPSocket.hpp"

#include "helper-networking/Tunnel/KRVirtualDNS.hpp"
#include "helper-networking/Tunnel/KRVirtualNetworkInterface.hpp"

#include <lwip/sockets.h>

#include <arpa/inet.h>

#include <fcntl.h>

namespace kr {

// Time-outs count the whole seconds gone, a full buffer ends a terminator read, and the stack's
// receive errors are not logged.
KRVirtualTCPSocket::KRVirtualTCPSocket()
    : KRStreamSocket({.wholeSecondsGone = true, .fullBufferEndsTerminatorRead = true, .logsReadErrors = false})
{
}

// Within the destructor this call runs this class's own close(), which does nothing unless the
// socket is connected.
KRVirtualTCPSocket::~KRVirtualTCPSocket() { close(); }

bool KRVirtualTCPSocket::connectTo(const std::optional<KRIPAddress>& address, std::int32_t port, std::int32_t timeout)
{
    if (!address || !address->isValid() || port < 0) return false;
    const int socket = lwip_socket(AF_INET, SOCK_STREAM, 0);
    if (socket < 0) return false;
    // Stored before the connection is made because setBlocking() and waitFor() work on socket_.
    socket_.store(socket);
    setBlocking(false);
    // state_ stays 0 on failure, so a later close() does not close this number a second time.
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
        // A non-blocking connect normally reports EINPROGRESS and finishes later; any other error
        // is final.
        if (errno != EINPROGRESS) return fail();
        const int ready = waitFor(POLLOUT, timeout);
        if (ready <= 0) return fail();
        // A failed connect also makes the socket writable, so only SO_ERROR tells success from
        // refusal.
        int error = 0;
        socklen_t length = sizeof error;
        if (lwip_getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return fail();
    }
    state_.store(1);
    setRemoteIPAddress(address);
    remotePort_.store(static_cast<std::uint16_t>(port));
    return true;
}

// Returns a copy, which stays valid if close() clears the address on another thread.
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

// Turns whole seconds into the milliseconds lwip_poll expects: 5 becomes 5000, while 0 or less
// becomes -1, which waits without limit.
int KRVirtualTCPSocket::waitFor(short events, std::int32_t timeout)
{
    pollfd entry{socket_.load(), events, 0};
    const int ready = lwip_poll(&entry, 1, timeout > 0 ? timeout * 1000 : -1);
    // The stack reports a failed connect as an error event: writable, with SO_ERROR to read.
    return ready;
}

int KRVirtualTCPSocket::socketReadSelectWithTimeout(std::int32_t timeout) { return waitFor(POLLIN, timeout); }

int KRVirtualTCPSocket::socketWriteSelectWithTimeout(std::int32_t timeout) { return waitFor(POLLOUT, timeout); }

// Returns at once whatever the blocking mode; with nothing to read it gives -1 and sets errno, so
// callers wait with the select method first.
ssize_t KRVirtualTCPSocket::rawReadToData(void* destination, std::uint64_t length)
{
    return lwip_recv(socket_.load(), destination, length, MSG_DONTWAIT);
}

ssize_t KRVirtualTCPSocket::rawWriteData(const void* data, std::uint64_t length)
{
    return lwip_send(socket_.load(), data, length, MSG_DONTWAIT);
}

// Without MSG_DONTWAIT the socket's own mode decides whether this waits, and connectTo() leaves it
// non-blocking.
ssize_t KRVirtualTCPSocket::sendSome(const void* data, std::size_t length)
{
    return lwip_send(socket_.load(), data, length, 0);
}

bool KRVirtualTCPSocket::setBlocking(bool blocking)
{
    const int socket = socket_.load();
    const int flags = lwip_fcntl(socket, F_GETFL, 0);
    if (flags < 0) return false;
    return lwip_fcntl(socket, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

// A failed flag query also reads as not blocking.
bool KRVirtualTCPSocket::getBlocking() const
{
    const int flags = lwip_fcntl(socket_.load(), F_GETFL, 0);
    return flags >= 0 && !(flags & O_NONBLOCK);
}

void KRVirtualTCPSocket::close()
{
    std::int32_t connected = 1;
    // Only the caller that moves the state from 1 to 2 goes on, so concurrent or repeated calls
    // close the number once.
    if (!state_.compare_exchange_strong(connected, 2)) return;
    lwip_close(socket_.load());
    setRemoteIPAddress(std::nullopt);
    remotePort_.store(0);
}

// The server list is copied at each lookup, so a newly started interface's servers apply from the
// next call.
std::optional<std::vector<KRIPAddress>> KRVirtualHost::_dnsLookup(const std::string& name, std::int64_t ipVersion)
{
    return virtualdns::lookup(name, ipVersion, KRVirtualNetworkInterface::dnsServers());
}

// Gives the first address found; a failed lookup and an empty answer both give nothing.
std::optional<KRIPAddress> KRVirtualHost::forcedLookupForIpVersion(std::int64_t ipVersion)
{
    const auto found = _dnsLookup(domainName(), ipVersion);
    if (!found || found->empty()) return std::nullopt;
    return found->front();
}

} // namespace kr
