#include "platform/foundation/PropertyListJSON.hpp"

#include "platform/foundation/Base64.hpp"
#include "platform/foundation/PropertyListSerialization.hpp"

namespace platform {

nlohmann::json toJSON(const PropertyList& value)
{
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
        for (const auto& item : *value.asArray()) out.push_back(toJSON(item));
        return out;
    }
    case PropertyList::Kind::Dictionary: {
        auto out = nlohmann::json::object();
        for (const auto& [k, v] : *value.asDictionary()) out[k] = toJSON(v);
        return out;
    }
    }
    return nullptr;
}

PropertyList propertyListFromJSON(const nlohmann::json& json)
{
    switch (json.type()) {
    case nlohmann::json::value_t::string: return PropertyList(json.get<std::string>());
    case nlohmann::json::value_t::boolean: return PropertyList(json.get<bool>());
    case nlohmann::json::value_t::number_integer: return PropertyList(json.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return PropertyList(json.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return PropertyList(json.get<double>());
    case nlohmann::json::value_t::array: {
        PropertyList::Array items;
        for (const auto& item : json) items.push_back(propertyListFromJSON(item));
        return PropertyList(std::move(items));
    }
    case nlohmann::json::value_t::object: {
        PropertyList::Dictionary dict;
        for (const auto& [k, v] : json.items()) dict.insert_or_assign(k, propertyListFromJSON(v));
        return PropertyList(std::move(dict));
    }
    default:
        throw PropertyListError("JSON value has no property-list form");
    }
}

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
    try {
        json = nlohmann::json::parse(bytes.begin(), bytes.end());
    } catch (const nlohmann::json::exception& e) {
        throw PropertyListError(std::string("malformed JSON: ") + e.what());
    }
    return propertyListFromJSON(json);
}

} // namespace platform
