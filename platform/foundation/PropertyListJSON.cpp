#include "platform/foundation/PropertyListJSON.hpp"

#include "platform/foundation/Base64.hpp"
#include "platform/foundation/PropertyListSerialization.hpp"

namespace platform {

namespace {

constexpr int kMaxDepth = PropertyListSerialization::maximumDepth;

nlohmann::json toJSON(const PropertyList& value, int depth)
{
    if (depth > kMaxDepth) throw PropertyListError("property list nested too deeply");
    switch (value.kind()) {
    case PropertyList::Kind::String: return *value.asString();
    case PropertyList::Kind::Integer:
        if (auto i = value.asInt64()) return *i;
        return *value.asUInt64();
    case PropertyList::Kind::Real: return *value.asReal();
    case PropertyList::Kind::Boolean: return *value.asBool();
    case PropertyList::Kind::Data: return base64Encode(*value.asData());
    case PropertyList::Kind::Date: return PropertyListSerialization::iso8601String(*value.asDate());
    case PropertyList::Kind::Array: {
        auto out = nlohmann::json::array();
        for (const auto& item : *value.asArray()) out.push_back(toJSON(item, depth + 1));
        return out;
    }
    case PropertyList::Kind::Dictionary: {
        auto out = nlohmann::json::object();
        for (const auto& [k, v] : *value.asDictionary()) out[k] = toJSON(v, depth + 1);
        return out;
    }
    }
    return nullptr;
}

PropertyList propertyListFromJSON(const nlohmann::json& json, int depth)
{
    if (depth > kMaxDepth) throw PropertyListError("JSON nested too deeply");
    switch (json.type()) {
    case nlohmann::json::value_t::string: return PropertyList(json.get<std::string>());
    case nlohmann::json::value_t::boolean: return PropertyList(json.get<bool>());
    case nlohmann::json::value_t::number_integer: return PropertyList(json.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return PropertyList(json.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return PropertyList(json.get<double>());
    case nlohmann::json::value_t::array: {
        PropertyList::Array items;
        for (const auto& item : json) items.push_back(propertyListFromJSON(item, depth + 1));
        return PropertyList(std::move(items));
    }
    case nlohmann::json::value_t::object: {
        PropertyList::Dictionary dict;
        for (const auto& [k, v] : json.items()) dict.insert_or_assign(k, propertyListFromJSON(v, depth + 1));
        return PropertyList(std::move(dict));
    }
    default:
        throw PropertyListError("JSON value has no property-list form");
    }
}

} // namespace

nlohmann::json toJSON(const PropertyList& value) { return toJSON(value, 0); }

PropertyList propertyListFromJSON(const nlohmann::json& json) { return propertyListFromJSON(json, 0); }

Data jsonData(const PropertyList& value)
{
    try {
        const std::string s = toJSON(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
        return Data(s.begin(), s.end());
    } catch (const nlohmann::json::exception& e) {
        throw PropertyListError(std::string("value cannot be written as JSON: ") + e.what());
    }
}

PropertyList propertyListFromJSONData(std::span<const std::uint8_t> bytes)
{
    nlohmann::json json;
    // The parser stops at the first value too deep, so nothing of a hostile nesting is built.
    const nlohmann::json::parser_callback_t depthLimit = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        if (depth > kMaxDepth) throw PropertyListError("JSON nested too deeply");
        return true;
    };
    try {
        json = nlohmann::json::parse(bytes.begin(), bytes.end(), depthLimit);
    } catch (const nlohmann::json::exception& e) {
        throw PropertyListError(std::string("malformed JSON: ") + e.what());
    }
    return propertyListFromJSON(json);
}

} // namespace platform
