#pragma once

// What the library's TCP sockets share, whatever carries them (the kernel for KRTCPSocket, the
// user-space stack for KRVirtualTCPSocket): the reads up to a terminator or until the peer
// closes, and the sends with time-outs. A subclass gives the transport calls and the rules it
// reads by. Time-outs are whole seconds.
//
// Bytes a terminator read had collected when it gave up are kept and come first in the next
// read on the same socket, so a time-out loses nothing.

#include "helper-networking/Buffer/KRBuffer.hpp"
#include "helper-networking/Sockets/KRSocket.hpp"
#include "helper-networking/Sockets/KRTCPSocketClientProtocol.hpp"
#include "helper-networking/Sockets/KRTerminatedReads.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kr {

class KRStreamSocket : public KRSocket,
                       public KRTCPSocketClientProtocol,
                       public KRTerminatedReads<KRStreamSocket, KRHTTPSocketClientProtocol> {
public:
    std::int64_t readData(std::uint32_t length, std::uint8_t* destination) override;
    std::int64_t readData(std::uint32_t length, KRBuffer& buffer);
    std::shared_ptr<KRBuffer> readDataTerminatedBy(const void* terminator, std::int32_t terminatorLength,
                                                   std::int32_t timeout);
    std::shared_ptr<KRBuffer> readDataUntilCloseWithTimeout(std::int32_t timeout, std::int64_t maxLength) override;

    bool sendString(const std::string& text);
    bool sendString(const std::string& text, std::int32_t timeout) override;
    std::int64_t sendRawData(const void* data, std::int32_t length, bool waitForAll) override;
    std::int64_t sendRawData(const void* data, std::int32_t length, bool waitForAll, std::int32_t timeout);
    std::int64_t sendBuffer(KRBuffer& buffer);
    std::int64_t sendBuffer(KRBuffer& buffer, bool waitForAll);

    bool isOpen() const override = 0;
    void close() override = 0;

protected:
    // Where the two sockets read differently.
    struct Rules {
        // The seconds left of a time-out: the time-out less the whole seconds gone (true), or
        // the time-out less the time gone, cut to whole seconds (false).
        bool wholeSecondsGone;
        // A terminator read whose buffer fills gives up at once (true), or reads on, dropping
        // what does not fit, until its deadline, an error or the peer's close (false).
        bool fullBufferEndsTerminatorRead;
        // A receive error other than "try again" is logged.
        bool logsReadErrors;
    };
    explicit KRStreamSocket(Rules rules) : rules_(rules) {}

    // One send of what fits; the result and errno are the transport's own.
    virtual ssize_t sendSome(const void* data, std::size_t length) = 0;

private:
    std::int64_t remainingSeconds(std::chrono::steady_clock::time_point start, std::int32_t timeout) const;

    const Rules rules_;
    Data pending_;  // read but not yet handed out: a terminator read's bytes that it gave back
};

} // namespace kr
