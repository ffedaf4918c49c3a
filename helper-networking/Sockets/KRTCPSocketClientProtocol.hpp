#pragma once

// The two socket interfaces other classes program against: what a TLS client needs from the
// transport beneath it, and what the tunnelled HTTP GET needs from a connection. Time-outs are
// whole seconds.

#include "helper-networking/Buffer/KRBuffer.hpp"

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kr {

class KRTCPSocketClientProtocol {
public:
    virtual ~KRTCPSocketClientProtocol() = default;
    virtual bool setBlocking(bool blocking) = 0;
    virtual std::int32_t fileDescriptor() const = 0;
    virtual bool isOpen() const = 0;
    virtual void close() = 0;
    virtual std::int64_t readData(std::uint32_t length, std::uint8_t* destination) = 0;
    virtual std::int64_t sendRawData(const void* data, std::int32_t length, bool waitForAll) = 0;
    // Above 0 ready, 0 timed out, -1 error (errno set); a time-out of 0 or less waits without limit.
    virtual int socketReadSelectWithTimeout(std::int32_t timeout) = 0;
    virtual int socketWriteSelectWithTimeout(std::int32_t timeout) = 0;
    // Never wait; the result and errno are the receive's or send's own.
    virtual ssize_t rawReadToData(void* destination, std::uint64_t length) = 0;
    virtual ssize_t rawWriteData(const void* data, std::uint64_t length) = 0;
};

class KRHTTPSocketClientProtocol {
public:
    virtual ~KRHTTPSocketClientProtocol() = default;
    virtual std::optional<std::string> readStringTerminatedBy(const std::string& terminator, std::int32_t timeout) = 0;
    virtual bool sendString(const std::string& text, std::int32_t timeout) = 0;
    virtual std::shared_ptr<KRBuffer> readDataUntilCloseWithTimeout(std::int32_t timeout, std::int64_t maxLength) = 0;
    virtual void close() = 0;
};

} // namespace kr
