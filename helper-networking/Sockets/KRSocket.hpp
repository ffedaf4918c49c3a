#pragma once

// The base of the helper networking library's stream sockets.

namespace kr {

class KRSocket {
public:
    virtual ~KRSocket() = default;
    virtual bool isOpen() const { return false; }
    virtual void close() {}
};

// Clears (blocking) or sets O_NONBLOCK on a kernel descriptor; false when fcntl fails.
bool setDescriptorBlocking(int descriptor, bool blocking);

} // namespace kr
