/*
 * Implements timed reads and sends on top of a few transport calls: a raw read, a partial send and
 * two readiness waits. Reads serve pending_ before they touch the transport, and a terminated read
 * that gives up can put its bytes back there, so the stream's order is kept. The flags in rules_
 * choose between variants of time counting, error logging and full-buffer handling. Errors are
 * judged by errno straight after the transport call, so nothing may come between the two.
 */
#include "helper-networking/Sockets/KRStreamSocket.hpp"

#include "helper-networking/Buffer/KRLog.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace kr {

namespace {

using Clock = std::chrono::steady_clock;

// These errors mean try again later; other errors end the operation.
bool retryable(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

} // namespace

// The two modes round differently. With a time-out of 5 and 1.5 seconds gone, whole seconds give 5
// - 1 = 4, while the other mode cuts 3.5 to 3. After 4.5 seconds they give 1 and 0, and callers
// stop below 1.
std::int64_t KRStreamSocket::remainingSeconds(Clock::time_point start, std::int32_t timeout) const
{
    if (rules_.wholeSecondsGone)
        return timeout - std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<std::int64_t>(static_cast<double>(timeout) - elapsed);
}

std::int64_t KRStreamSocket::readData(std::uint32_t length, std::uint8_t* destination)
{
    if (!isOpen()) return -1;
    // Kept bytes are returned alone, without topping up from the transport: with 5 pending and 8
    // asked for, the result is 5. The caller has to ask again for the rest.
    if (!pending_.empty()) {
        const auto count = std::min<std::size_t>(length, pending_.size());
        std::memcpy(destination, pending_.data(), count);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
        return static_cast<std::int64_t>(count);
    }
    const ssize_t count = rawReadToData(destination, length);
    if (count > 0) return count;
    // A raw read of 0 bytes means the peer ended the stream, so the socket is closed and later
    // reads fail at the first check.
    if (count == 0) {
        close();
        return -1;
    }
    if (retryable(errno)) return 0;
    if (rules_.logsReadErrors) krLog(std::string("Socket read error: ") + std::strerror(errno));
    return -1;
}

std::int64_t KRStreamSocket::readData(std::uint32_t length, KRBuffer& buffer)
{
    std::vector<std::uint8_t> scratch(length);
    const std::int64_t count = readData(length, scratch.data());
    if (count > 0 && !buffer.writeRawData(scratch.data(), count))
        krLog("Error: Socket data could not be written to buffer");
    return count;
}

std::shared_ptr<KRBuffer> KRStreamSocket::readDataTerminatedBy(const void* terminator,
                                                               std::int32_t terminatorLength, std::int32_t timeout)
{
    if (!isOpen()) return nullptr;
    const auto start = Clock::now();
    // Kept bytes need no wait; the deadline is for the whole read.
    auto byteReady = [&] {
        for (;;) {
            if (!pending_.empty()) return true;
            std::int32_t wait = 0;
            // With a time-out of 0 or less there is no deadline and the wait stays 0. A bounded
            // read stops below 1 second, so it never passes that 0 by accident.
            if (timeout > 0) {
                const auto remaining = remainingSeconds(start, timeout);
                if (remaining < 1) return false;
                wait = static_cast<std::int32_t>(remaining);
            }
            const int ready = socketReadSelectWithTimeout(wait);
            // Going round again recomputes the remaining time, so repeated interruptions cannot
            // stretch the deadline.
            if (ready < 0 && retryable(errno)) continue;
            return ready > 0;
        }
    };
    // What was collected goes back in front of the pending bytes.
    auto keep = [this](const KRBuffer& collected) {
        if (auto bytes = collected.rawData()) pending_.insert(pending_.begin(), bytes->begin(), bytes->end());
    };
    return readUpToTerminator(*this, terminator, terminatorLength, rules_.fullBufferEndsTerminatorRead, byteReady,
                              keep);
}

// Collects until the stream ends, a wait times out or the buffer is full, and returns what
// arrived; null means not a single byte came. The time-out applies to each wait, not to the whole
// read.
std::shared_ptr<KRBuffer> KRStreamSocket::readDataUntilCloseWithTimeout(std::int32_t timeout, std::int64_t maxLength)
{
    if (!isOpen()) return nullptr;
    auto buffer = KRBuffer::make(maxLength > 0 ? maxLength : KRBuffer::defaultSize);
    if (!buffer) return nullptr;
    for (;;) {
        if (pending_.empty()) {
            const int ready = socketReadSelectWithTimeout(timeout);
            if (ready < 0 && retryable(errno)) continue;
            // A time-out or a failed wait leaves the loop instead of returning, so bytes already
            // collected still reach the caller.
            if (ready <= 0) break;
        }
        // Asks for exactly the free space, so what is read fits. A result of 0 only means nothing
        // came yet, and the loop waits again.
        if (readData(static_cast<std::uint32_t>(buffer->availableLength()), *buffer) < 0) break;
        if (buffer->availableLength() == 0) break;
    }
    if (buffer->length() < 1) return nullptr;
    return buffer;
}

bool KRStreamSocket::sendString(const std::string& text) { return sendString(text, 300); }

// A send cut short by the time-out returns fewer bytes than the text has, so it counts as failure
// here.
bool KRStreamSocket::sendString(const std::string& text, std::int32_t timeout)
{
    return sendRawData(text.data(), static_cast<std::int32_t>(text.size()), true, timeout) ==
           static_cast<std::int64_t>(text.size());
}

std::int64_t KRStreamSocket::sendRawData(const void* data, std::int32_t length, bool waitForAll)
{
    return sendRawData(data, length, waitForAll, 300);
}

// Returns the bytes sent, which can be fewer than length when time runs out, or -1 on a hard error
// even after partial progress.
std::int64_t KRStreamSocket::sendRawData(const void* data, std::int32_t length, bool waitForAll,
                                         std::int32_t timeout)
{
    if (data == nullptr) return 0;
    if (!isOpen()) return -1;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    const auto start = Clock::now();
    std::int64_t sent = 0;
    for (;;) {
        const ssize_t count = sendSome(bytes + sent, static_cast<std::size_t>(length - sent));
        if (count >= 0) {
            sent += count;
        } else if (!retryable(errno)) {
            return -1;
        }
        if (!waitForAll || sent >= length) return sent;
        const auto remaining = remainingSeconds(start, timeout);
        // The check follows an attempt, so at least one send is tried. Unlike in the terminated
        // read, a time-out of 0 is not endless here: the first attempt is also the last.
        if (remaining < 1) return sent;
        // Waits for room instead of retrying at once, which would spin a CPU for the whole time-out.
        if (count < 0) socketWriteSelectWithTimeout(static_cast<std::int32_t>(remaining));
    }
}

std::int64_t KRStreamSocket::sendBuffer(KRBuffer& buffer) { return sendBuffer(buffer, false); }

// With waitForAll this goes on until everything is sent or an error occurs, as no deadline is
// checked.
std::int64_t KRStreamSocket::sendBuffer(KRBuffer& buffer, bool waitForAll)
{
    if (!isOpen()) return -1;
    const auto bytes = buffer.rawData();
    if (!bytes) return 0;
    std::size_t sent = 0;
    while (sent < bytes->size()) {
        const ssize_t count = sendSome(bytes->data() + sent, bytes->size() - sent);
        if (count > 0) {
            // Sent bytes leave the buffer at once, so after an error a caller still has exactly
            // the part that did not go out.
            buffer.removeData(count);
            sent += static_cast<std::size_t>(count);
        } else if (count < 0 && !retryable(errno)) {
            krLog(std::string("Socket write error: ") + std::strerror(errno));
            return -1;
        }
        if (!waitForAll) break;
        // Waits only after a send that found no room; after progress the next attempt follows
        // directly.
        if (count < 0) socketWriteSelectWithTimeout(0);
    }
    return static_cast<std::int64_t>(sent);
}

} // namespace kr
