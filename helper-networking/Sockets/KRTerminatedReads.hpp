#pragma once

// The terminator read of the library's stream sockets, and the string and line reads on top of
// it. A socket gives the wait for its next byte and what becomes of the bytes of a read that
// gives up; the read takes one byte at a time, so what follows the terminator stays unread.

#include "helper-networking/Buffer/KRBuffer.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kr {

// Collects bytes until they end with `terminator`. `byteReady()` is false when the read should
// give up; `giveUp(buffer)` then gets what was collected. `endWhenFull` gives up on a full
// buffer instead of reading on, when the socket's readData drops what does not fit.
template <class Socket, class Ready, class GiveUp>
std::shared_ptr<KRBuffer> readUpToTerminator(Socket& socket, const void* terminator, std::int32_t terminatorLength,
                                             bool endWhenFull, Ready&& byteReady, GiveUp&& giveUp)
{
    auto buffer = KRBuffer::make(KRBuffer::defaultSize);
    if (!buffer) return nullptr;
    for (;;) {
        if (!byteReady()) {
            giveUp(*buffer);
            return nullptr;
        }
        const std::int64_t count = socket.readData(1, *buffer);
        if (count < 0) return nullptr;
        if (count > 0 && buffer->terminatedWithBytes(terminator, terminatorLength)) return buffer;
        if (endWhenFull && buffer->availableLength() == 0) {
            giveUp(*buffer);
            return nullptr;
        }
    }
}

// The string forms of Socket's readDataTerminatedBy, on top of Base (whose virtual
// readStringTerminatedBy, if it has one, this one implements).
template <class Socket, class Base>
class KRTerminatedReads : public Base {
public:
    std::shared_ptr<KRBuffer> readDataTerminatedByString(const std::string& terminator, std::int32_t timeout)
    {
        return static_cast<Socket&>(*this).readDataTerminatedBy(
            terminator.data(), static_cast<std::int32_t>(terminator.size()), timeout);
    }
    std::optional<std::string> readStringTerminatedBy(const std::string& terminator, std::int32_t timeout)
    {
        auto buffer = readDataTerminatedByString(terminator, timeout);
        if (!buffer) return std::nullopt;
        return buffer->readString();
    }
    std::optional<std::string> readLineWithTimeout(std::int32_t timeout)
    {
        return readStringTerminatedBy("\n", timeout);
    }
};

} // namespace kr
