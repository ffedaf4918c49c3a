#pragma once

// The base of the helper networking library's stream sockets.

namespace kr {

class KRSocket {
public:
    virtual ~KRSocket() = default;
    virtual bool isOpen() const { return false; }
    virtual void close() {}
};

} // namespace kr
