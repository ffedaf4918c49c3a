/*
 * Switches a descriptor's blocking mode by reading its status flags and writing them back with
 * only O_NONBLOCK changed.
 */
#include "helper-networking/Sockets/KRSocket.hpp"

#include <fcntl.h>

namespace kr {

bool setDescriptorBlocking(int descriptor, bool blocking)
{
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0) return false;
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return ::fcntl(descriptor, F_SETFL, wanted) >= 0;
}

} // namespace kr
