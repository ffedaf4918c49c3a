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

} // namespace platform
