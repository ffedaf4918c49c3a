// How the security-key code reads and writes JSON: integers, reals and booleans stay apart,
// and one writer makes every text the server receives.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

namespace tamberlyn::fido {

// The bytes as JSON, or nothing for malformed text (no options: no comments, nothing after).
std::optional<nlohmann::json> parseJSON(std::span<const std::uint8_t> bytes);

// A number that converts exactly: an integer in range, or a real without fraction in range.
// Booleans are no numbers.
std::optional<std::int64_t> exactInteger(const nlohmann::json& value, std::int64_t minimum, std::int64_t maximum);

// Compact, with every "/" written "\/"; nothing when a text is not valid UTF-8.
std::optional<std::string> writeJSON(const nlohmann::json& value);

// A member that is a text, or nothing.
const std::string* textMember(const nlohmann::json& object, const char* key);

// Whether the value is an array whose every element is an object (or a text).
bool isListOfObjects(const nlohmann::json& value);
bool isListOfTexts(const nlohmann::json& value);

} // namespace tamberlyn::fido
