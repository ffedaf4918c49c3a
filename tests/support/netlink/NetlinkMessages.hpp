// Netlink answers built byte by byte for the readers' tests. A reader is given a buffer whose
// storage goes on past the bytes it is told of, filled with a marker, so that a read past the
// answer shows in what it returns.
#pragma once

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

namespace netlinktest {

using Bytes = std::vector<std::uint8_t>;

template <typename T>
Bytes bytesOf(const T& value)
{
    Bytes bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

inline Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

inline void pad(Bytes& bytes)
{
    bytes.resize(NLMSG_ALIGN(bytes.size()), 0);
}

// A message whose length field covers its header and body; `length` puts another value there.
inline Bytes message(std::uint16_t type, const Bytes& body, std::uint32_t sequence = 1, std::uint32_t port = 0,
                     std::uint32_t length = 0)
{
    nlmsghdr header{};
    header.nlmsg_len = length != 0 ? length : static_cast<std::uint32_t>(NLMSG_LENGTH(body.size()));
    header.nlmsg_type = type;
    header.nlmsg_seq = sequence;
    header.nlmsg_pid = port;
    Bytes bytes = join({bytesOf(header), body});
    pad(bytes);
    return bytes;
}

inline Bytes attribute(std::uint16_t type, const Bytes& payload)
{
    struct {
        std::uint16_t length;
        std::uint16_t type;
    } header{static_cast<std::uint16_t>(4 + payload.size()), type};
    Bytes bytes = join({bytesOf(header), payload});
    pad(bytes);
    return bytes;
}

// An acknowledgement carrying `error` (0 or a negative errno value), of the request `sequence`.
inline Bytes acknowledgement(int error, std::uint32_t sequence = 1, std::uint32_t port = 0)
{
    nlmsghdr request{};
    request.nlmsg_len = sizeof request;
    request.nlmsg_seq = sequence;
    return message(NLMSG_ERROR, join({bytesOf(error), bytesOf(request)}), sequence, port);
}

// What a reader is handed: `size` bytes of the answer; the storage goes on with `after`, then
// the marker 0x07.
struct Received {
    explicit Received(Bytes answer, const Bytes& after = {}) : size(answer.size()), storage(std::move(answer))
    {
        storage.insert(storage.end(), after.begin(), after.end());
        storage.resize(storage.size() + 256, 0x07);
    }
    const void* data() const { return storage.data(); }
    std::size_t size;
    Bytes storage;
};

} // namespace netlinktest
