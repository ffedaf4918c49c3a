#include "platform/ipc/XPCFrame.hpp"

#include "platform/foundation/PropertyListSerialization.hpp"

namespace platform {

std::optional<Data> XPCFrame::encoded() const
{
    PropertyList::Dictionary fields{{"id", id}, {"kind", kind == Kind::request ? "request" : "reply"}, {"wait", wait}};
    if (body) fields.emplace("body", *body);
    Data payload;
    try {
        payload = PropertyListSerialization::xmlData(fields);
    } catch (const PropertyListError&) {
        return std::nullopt;
    }
    if (payload.size() > maximumLength) return std::nullopt;
    auto length = static_cast<std::uint32_t>(payload.size());
    Data out{static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
             static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::optional<XPCFrame> XPCFrame::decode(std::span<const std::uint8_t> payload)
{
    PropertyList value;
    try {
        PropertyListSerialization::Format format;
        value = PropertyListSerialization::propertyList(payload, &format);
        if (format != PropertyListSerialization::Format::XML) return std::nullopt;
    } catch (const PropertyListError&) {
        return std::nullopt;
    }
    const auto* fields = value.asDictionary();
    if (!fields) return std::nullopt;
    XPCFrame frame;
    auto id = value.find("id");
    auto kind = value.find("kind");
    if (!id || !id->isInteger() || !id->asInt64() || !kind || !kind->asString()) return std::nullopt;
    frame.id = *id->asInt64();
    if (*kind->asString() == "request")
        frame.kind = Kind::request;
    else if (*kind->asString() == "reply")
        frame.kind = Kind::reply;
    else
        return std::nullopt;
    if (auto wait = value.find("wait"); wait && wait->isBool()) frame.wait = *wait->asBool();
    if (auto body = value.find("body")) frame.body = *body;
    return frame;
}

void XPCFrameReader::append(std::span<const std::uint8_t> bytes)
{
    if (broken_) return;
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<std::uint32_t> XPCFrameReader::pendingLength() const
{
    if (available() < 4) return std::nullopt;
    const std::uint8_t* p = buffer_.data() + start_;
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

XPCFrameReader::Status XPCFrameReader::next(XPCFrame& frame)
{
    if (broken_) return Status::broken;
    auto length = pendingLength();
    if (!length) return Status::needsMore;
    if (*length > XPCFrame::maximumLength) {
        broken_ = true;
        return Status::broken;
    }
    if (available() - 4 < *length) return Status::needsMore;
    auto decoded = XPCFrame::decode(std::span<const std::uint8_t>(buffer_.data() + start_ + 4, *length));
    if (!decoded) {
        broken_ = true;
        return Status::broken;
    }
    start_ += 4 + *length;
    frame = std::move(*decoded);
    return Status::frame;
}

std::size_t XPCFrameReader::missing() const
{
    if (broken_) return 0;
    auto length = pendingLength();
    if (!length) return 4 - available();
    if (*length > XPCFrame::maximumLength) return 0;
    std::size_t whole = 4 + std::size_t(*length);
    return whole > available() ? whole - available() : 0;
}

} // namespace platform
