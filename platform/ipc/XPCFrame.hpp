#pragma once

#include "platform/foundation/PropertyList.hpp"

#include <cstdint>
#include <optional>
#include <span>

namespace platform {

// One message on a command-channel socket: a 4-byte big-endian length, then an XML property
// list {"id": integer, "kind": "request" or "reply", "wait": bool, "body": dictionary}.
// A reply carries the id of its request. Frames are XML only; a binary property list is no
// frame. Control characters other than tab and line feed travel in strings and keys as
// character references ("&#1;", "&#13;"): a frame without them is plain XML 1.0 that any XML
// reader takes, one with them needs a reader that accepts such references (XML 1.1; python's
// plistlib and other XML 1.0 readers refuse it).
struct XPCFrame {
    enum class Kind { request, reply };

    // Larger frames end the connection: nobody sends commands of that size.
    static constexpr std::uint32_t maximumLength = 16u << 20;

    std::int64_t id = 0;
    Kind kind = Kind::request;
    bool wait = false;
    // Absent when the sender left "body" out; may be of any kind (the receiver judges it).
    std::optional<PropertyList> body;

    // Length prefix included; none when the frame cannot be sent (nested too deeply for a
    // property list, or longer than maximumLength).
    std::optional<Data> encoded() const;
    // The payload after the length prefix; nothing when it is no property list or lacks an
    // integer "id" or a known "kind".
    static std::optional<XPCFrame> decode(std::span<const std::uint8_t> payload);
};

// Cuts a connection's byte stream into frames, however the bytes arrive.
class XPCFrameReader {
public:
    enum class Status { frame, needsMore, broken };

    // The next bytes of the stream.
    void append(std::span<const std::uint8_t> bytes);
    // The next whole frame. needsMore until its bytes are all there; broken, for good, once a
    // length is over the maximum or a payload is no frame (the stream is not to be trusted).
    Status next(XPCFrame& frame);
    // How many more bytes complete the frame under way; 0 once broken.
    std::size_t missing() const;

private:
    std::optional<std::uint32_t> pendingLength() const;
    std::size_t available() const { return buffer_.size() - start_; }

    Data buffer_;
    std::size_t start_ = 0;
    bool broken_ = false;
};

} // namespace platform
