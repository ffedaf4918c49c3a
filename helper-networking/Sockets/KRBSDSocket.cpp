/*
 * Connects to a Unix-domain stream socket and moves bytes, strings, buffers and an optional
 * descriptor over it. Nothing can be read or sent until connect succeeds and sets socketState_ to
 * 1. System calls on the open connection run between enter and leave, which count the users under
 * useMutex_; close sets the state back to 0 and leaves the descriptor to the last user if there is
 * one. Raw reads return a positive count, 0 when nothing is there yet, or -1 when the stream has
 * ended or failed.
 */
#include "helper-networking/Sockets/KRBSDSocket.hpp"

#include "helper-networking/Buffer/KRLog.hpp"
#include "platform/foundation/DescriptorPassing.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace kr {

std::shared_ptr<KRBSDSocket> KRBSDSocket::socketWithSocketPath(const std::string& path)
{
    return std::make_shared<KRBSDSocket>(path);
}

KRBSDSocket::KRBSDSocket(std::string path) : path_(std::move(path))
{
    // A write to a peer that has gone then fails with EPIPE instead of ending the process.
    ::signal(SIGPIPE, SIG_IGN);
}

// Does nothing when the socket was never connected or is already closed, because close checks the
// state first.
KRBSDSocket::~KRBSDSocket() { close(); }

// The state check and the count happen under one lock, so close cannot slip in between and release
// the descriptor. Each true result must be matched by exactly one leave.
bool KRBSDSocket::enter()
{
    std::lock_guard lock(useMutex_);
    if (socketState_.load() != 1) return false;
    ++users_;
    return true;
}

// Finishes a close that had to wait. With one reader in poll, close finds users_ at 1 and only
// notes the descriptor; the reader's leave brings the count to 0 and closes it here.
void KRBSDSocket::leave()
{
    int descriptor = -1;
    {
        std::lock_guard lock(useMutex_);
        if (--users_ == 0 && closePending_) {
            closePending_ = false;
            descriptor = pendingDescriptor_;
            pendingDescriptor_ = -1;
        }
    }
    // Closed after the lock is released, so other threads are not held up by it. This can change
    // errno, so callers read errno before they call leave.
    if (descriptor >= 0) ::close(descriptor);
}

void KRBSDSocket::close()
{
    int descriptor = -1;
    {
        std::lock_guard lock(useMutex_);
        // Makes a second close harmless: only the caller that finds state 1 goes on, so the
        // descriptor is closed once.
        if (socketState_.load() != 1) return;
        // Set before the shutdown and under the lock, so no new user can enter from here on and
        // users_ can only fall.
        socketState_ = 0;
        // Wakes a reader waiting in poll; the number stays ours until the last user leaves.
        ::shutdown(socket_.load(), SHUT_RDWR);
        if (users_ == 0) {
            descriptor = socket_.load();
        } else {
            closePending_ = true;
            // Kept apart from socket_, which a later connect overwrites with a new number.
            pendingDescriptor_ = socket_.load();
        }
    }
    if (descriptor >= 0) ::close(descriptor);
}

// Drops the old connection first, then builds the new one while the state is still 0. Each failure
// closes the new descriptor directly, since close would ignore a socket in that state.
bool KRBSDSocket::connect()
{
    close();
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) return false;
    socket_ = descriptor;
    setBlocking(true);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The comparison is >= because the path needs a terminating zero after it, which the zeroed
    // address supplies: with the 108 bytes Linux gives sun_path, 107 is the longest path. A zero
    // inside the path would make the kernel see a shorter name.
    if (path_.size() >= sizeof address.sun_path || path_.find('\0') != std::string::npos) {
        ::close(descriptor);
        return false;
    }
    std::memcpy(address.sun_path, path_.data(), path_.size());
    int result;
    do {
        result = ::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        ::close(descriptor);
        return false;
    }
    // The state turns to 1 only after the connection stands, so enter never admits a user to a
    // half-made socket.
    std::lock_guard lock(useMutex_);
    socketState_ = 1;
    return true;
}

std::int64_t KRBSDSocket::readData(std::uint32_t length, std::uint8_t* destination)
{
    if (!enter()) return -1;
    // The descriptor itself is in blocking mode; MSG_DONTWAIT makes just this call return at once.
    const ssize_t count = ::recv(socket_.load(), destination, length, MSG_DONTWAIT);
    // Saved before leave, whose locking and possible close may overwrite errno.
    const int error = errno;
    leave();
    if (count > 0) return count;
    if (count == 0) {
        // Comes after leave, so this call no longer counts as a user and the descriptor can be
        // closed right away if nobody else is inside.
        close();
        return -1;
    }
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return 0;
    krLog(std::string("Socket read error: ") + std::strerror(error));
    return -1;
}

std::int64_t KRBSDSocket::readData(std::uint32_t length, KRBuffer& buffer)
{
    if (!isOpen()) return -1;
    // Checked before reading, because bytes taken from the socket could not be put back if the
    // buffer had no room for them.
    if (buffer.availableLength() < static_cast<std::int64_t>(length)) {
        krLog("Error: Insufficient available space in buffer for socket read");
        return -1;
    }
    std::vector<std::uint8_t> scratch(length);
    const std::int64_t count = readData(length, scratch.data());
    if (count > 0 && !buffer.writeRawData(scratch.data(), count)) {
        krLog("Error: Socket data could not be written to buffer");
        return -1;
    }
    return count;
}

// Returns the bytes through the end of the terminator, or null on a time-out, an error, the end of
// the stream or a full buffer. It must be the only reader meanwhile: it first peeks and then takes
// the same bytes, and a second reader could take them in between.
std::shared_ptr<KRBuffer> KRBSDSocket::readDataTerminatedBy(const void* terminator, std::int32_t terminatorLength,
                                                            std::int32_t timeout)
{
    if (!isOpen()) return nullptr;
    // poll counts in milliseconds and takes -1 as no limit, so a time-out of 5 becomes 5000 and 0
    // becomes -1.
    const int waitMilliseconds = timeout <= 0 ? -1 : timeout * 1000;
    // Each wait gets the whole time-out; a read that gives up drops what it had.
    auto byteReady = [&] {
        // The use is held throughout the wait, so the descriptor keeps its number. When close
        // wakes the poll, this may report ready, but the next enter fails and the read ends.
        if (!enter()) return false;
        pollfd entry{socket_.load(), POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&entry, 1, waitMilliseconds);
        } while (ready < 0 && errno == EINTR);
        leave();
        return ready > 0;
    };
    if (!terminator || terminatorLength <= 0)
        return readUpToTerminator(*this, terminator, terminatorLength, false, byteReady, [](const KRBuffer&) {});

    // What is waiting is looked at without taking it, and only the bytes up to the terminator are
    // taken: what follows stays unread, as with a read of one byte at a time, at two system calls
    // a line instead of two a byte.
    auto buffer = KRBuffer::make(KRBuffer::defaultSize);
    if (!buffer) return nullptr;
    const auto* wanted = static_cast<const std::uint8_t*>(terminator);
    const std::size_t wantedLength = static_cast<std::size_t>(terminatorLength);
    std::vector<std::uint8_t> seen;  // the last bytes taken, where a terminator may have begun
    std::vector<std::uint8_t> chunk(4096);
    for (;;) {
        const std::int64_t room = buffer->availableLength();
        if (room <= 0) {
            krLog("Error: Insufficient available space in buffer for socket read");
            return nullptr;
        }
        if (!enter()) return nullptr;
        // Peeks at no more than fits both the chunk and the buffer, so whatever is taken below has
        // room.
        const ssize_t peeked = ::recv(socket_.load(), chunk.data(), static_cast<std::size_t>(std::min<std::int64_t>(room, 4096)),
                                      MSG_PEEK | MSG_DONTWAIT);
        const int error = errno;
        leave();
        if (peeked == 0) {
            close();
            return nullptr;
        }
        if (peeked < 0) {
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
                if (!byteReady()) return nullptr;
                continue;
            }
            krLog(std::string("Socket read error: ") + std::strerror(error));
            return nullptr;
        }
        // The bytes to take: through the terminator's end when it is in sight, else all of them.
        // `seen` is shorter than the terminator, so a match in it and what was peeked ends in the latter.
        std::vector<std::uint8_t> window(seen);
        window.insert(window.end(), chunk.begin(), chunk.begin() + peeked);
        const auto match = std::search(window.begin(), window.end(), wanted, wanted + wantedLength);
        const bool ends = match != window.end();
        // The match position counts from the start of seen, whose bytes were already taken, so
        // their number is subtracted. For a two-byte terminator CR LF with CR in seen and LF, O, K
        // peeked, the match is at 0 and take is 0 + 2 - 1 = 1: just the LF.
        const std::size_t take = ends ? static_cast<std::size_t>(match - window.begin()) + wantedLength - seen.size()
                                      : static_cast<std::size_t>(peeked);
        // A read may return fewer bytes than asked, or 0 after a signal, so it repeats until
        // exactly take bytes are consumed.
        for (std::size_t taken = 0; taken < take;) {
            const std::int64_t count = readData(static_cast<std::uint32_t>(take - taken), chunk.data() + taken);
            if (count < 0 || (count == 0 && !byteReady())) return nullptr;
            taken += static_cast<std::size_t>(count);
        }
        if (!buffer->writeRawData(chunk.data(), static_cast<std::int64_t>(take))) {
            krLog("Error: Socket data could not be written to buffer");
            return nullptr;
        }
        if (ends) return buffer;
        seen.insert(seen.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(take));
        // Keeps one byte less than the terminator's length, enough for a terminator split across
        // two peeks but too little to match one by itself. For a four-byte terminator that is 3
        // bytes, for a single byte none.
        if (seen.size() >= wantedLength) seen.erase(seen.begin(), seen.end() - static_cast<std::ptrdiff_t>(wantedLength - 1));
    }
}

// True only when the whole text went out; an error gives -1, which cannot equal a size.
bool KRBSDSocket::sendString(const std::string& text)
{
    return sendRawData(text.data(), static_cast<std::int32_t>(text.size()), true) ==
           static_cast<std::int64_t>(text.size());
}

bool KRBSDSocket::sendString(const std::string& text, std::int32_t fileDescriptor)
{
    return sendRawData(text.data(), static_cast<std::int32_t>(text.size()), true, fileDescriptor) ==
           static_cast<std::int64_t>(text.size());
}

std::int64_t KRBSDSocket::sendRawData(const void* data, std::int32_t length, bool waitForAll)
{
    return sendRawData(data, length, waitForAll, -1);
}

// Returns the bytes sent, or -1 on a hard error even if some had already gone. The use is held for
// the whole loop; a close from another thread shuts the connection down, so the next send fails
// and the loop ends.
std::int64_t KRBSDSocket::sendRawData(const void* data, std::int32_t length, bool waitForAll,
                                      std::int32_t fileDescriptor)
{
    if (data == nullptr) return 0;
    if (!enter()) return -1;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::int64_t sent = 0;
    while (sent < length) {
        const ssize_t count = fileDescriptor >= 1
                                  ? sendData(bytes + sent, length - sent, fileDescriptor)
                                  : ::send(socket_.load(), bytes + sent, static_cast<std::size_t>(length - sent),
                                           MSG_NOSIGNAL);
        if (count >= 0) {
            sent += count;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            leave();
            return -1;
        }
        // Without waitForAll there is a single attempt, which may send part of the data, or
        // nothing and return 0.
        if (!waitForAll) break;
    }
    leave();
    return sent;
}

// Takes no use of its own: sendRawData calls it between enter and leave, which keeps the
// descriptor valid.
ssize_t KRBSDSocket::sendData(const void* data, std::int64_t length, std::int32_t fileDescriptor)
{
    return platform::sendWithDescriptor(
        socket_.load(), {static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(length)}, fileDescriptor);
}

std::int64_t KRBSDSocket::sendBuffer(KRBuffer& buffer) { return sendBuffer(buffer, false); }

std::int64_t KRBSDSocket::sendBuffer(KRBuffer& buffer, bool waitForAll)
{
    if (!isOpen()) return -1;
    const auto bytes = buffer.rawData();
    if (!bytes) return 0;
    if (!enter()) return -1;
    std::size_t sent = 0;
    while (sent < bytes->size()) {
        const ssize_t count = ::send(socket_.load(), bytes->data() + sent, bytes->size() - sent, MSG_NOSIGNAL);
        if (count > 0) {
            // Removed as soon as it is sent, so after an error the buffer holds just the unsent
            // rest. The sent offset runs over bytes, not over the shrinking buffer.
            buffer.removeData(count);
            sent += static_cast<std::size_t>(count);
        } else if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            const int error = errno;
            leave();
            krLog(std::string("Socket write error: ") + std::strerror(error));
            return -1;
        }
        if (!waitForAll) break;
    }
    leave();
    return static_cast<std::int64_t>(sent);
}

bool KRBSDSocket::setBlocking(bool blocking)
{
    if (!setDescriptorBlocking(socket_.load(), blocking)) return false;
    // Changed only after the descriptor accepted the mode, so a failed call leaves the old value.
    nonBlocking_ = !blocking;
    return true;
}

// The kernel supplies these, not the peer's data. For this connecting end they date from when the
// peer began listening, so later changes in that process do not show.
std::optional<KRBSDSocket::PeerCredentials> KRBSDSocket::peerCredentials()
{
    if (!enter()) return std::nullopt;
    ucred credentials{};
    socklen_t size = sizeof credentials;
    const bool ok = ::getsockopt(socket_.load(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0;
    leave();
    if (!ok) return std::nullopt;
    return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

} // namespace kr
