#pragma once

// Passing descriptors over Unix sockets (SCM_RIGHTS).

#include <cstdint>
#include <span>
#include <sys/types.h>
#include <vector>

namespace platform {

// Sends `bytes` (at least one: a descriptor travels with data) with `descriptor` attached.
// What sendmsg returns, errno set on -1 (an interrupted call is not retried); a peer that
// has gone yields EPIPE, never SIGPIPE.
ssize_t sendWithDescriptor(int socket, std::span<const std::uint8_t> bytes, int descriptor);

// Receives into `bytes` and appends the descriptors that came with them, close-on-exec, to
// `descriptors`; up to `maximumDescriptors` fit, and `truncated` (when given) says whether
// more came, which the kernel has then closed. `flags` go to recvmsg. What recvmsg returns,
// errno set on -1; descriptors can come with 0 bytes too.
ssize_t receiveWithDescriptors(int socket, std::span<std::uint8_t> bytes, std::vector<int>& descriptors,
                               int flags = 0, std::size_t maximumDescriptors = 4, bool* truncated = nullptr);

} // namespace platform
