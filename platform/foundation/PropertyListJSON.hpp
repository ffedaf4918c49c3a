#pragma once

#include "platform/foundation/PropertyList.hpp"

#include <nlohmann/json.hpp>

#include <span>

namespace platform {

// JSON has no data or date: data becomes its base64 text and a date its ISO 8601 UTC text,
// so those two come back from JSON as strings. A JSON null has no property-list form and
// makes the conversion fail with PropertyListError.
nlohmann::json toJSON(const PropertyList& value);
PropertyList propertyListFromJSON(const nlohmann::json& json);

// Compact JSON bytes, and their inverse (PropertyListError on malformed JSON).
Data jsonData(const PropertyList& value);
PropertyList propertyListFromJSONData(std::span<const std::uint8_t> bytes);

} // namespace platform
