/*
 * Parses, checks and writes JSON values, and reports malformed or unsuitable input as an empty
 * result.
 */
#include "Tamberlyn/WebAuth/FIDO/FIDOJSON.hpp"

#include <algorithm>
#include <cmath>

namespace tamberlyn::fido {

std::optional<nlohmann::json> parseJSON(std::span<const std::uint8_t> bytes)
{
    // The last two arguments mean no callback and no exceptions, so malformed text comes back as a
    // discarded value.
    auto value = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::optional<std::int64_t> exactInteger(const nlohmann::json& value, std::int64_t minimum, std::int64_t maximum)
{
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        // A negative maximum is ruled out first, because the cast would turn it into a huge
        // unsigned bound.
        if (maximum < 0 || number > static_cast<std::uint64_t>(maximum)) return std::nullopt;
        const auto signedNumber = static_cast<std::int64_t>(number);
        if (signedNumber < minimum) return std::nullopt;
        return signedNumber;
    }
    // Negative integers from parsed text arrive here, since the parser stores the others as
    // unsigned.
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number < minimum || number > maximum) return std::nullopt;
        return number;
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // 5.0 passes as 5, while 5.5, infinity and NaN give nothing.
        if (!std::isfinite(number) || std::trunc(number) != number) return std::nullopt;
        // Bounds as doubles: a 64-bit maximum rounds up, so the comparison must be strict there.
        if (number < static_cast<double>(minimum) || number >= static_cast<double>(maximum) + 1.0) return std::nullopt;
        const auto integer = static_cast<std::int64_t>(number);
        // Beyond 2^53 the bounds may have been rounded as doubles, so the integer itself is
        // compared again.
        if (integer < minimum || integer > maximum) return std::nullopt;
        return integer;
    }
    return std::nullopt;
}

std::optional<std::string> writeJSON(const nlohmann::json& value)
{
    std::string compact;
    try {
        compact = value.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    // Outside strings JSON text has no "/", so every one is inside a string and may be escaped.
    std::string out;
    // Reserves one extra byte per slash: {"a":"b/c"} has 11 bytes and grows to 12.
    out.reserve(compact.size() + static_cast<std::size_t>(std::count(compact.begin(), compact.end(), '/')));
    for (const char c : compact) {
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}

const std::string* textMember(const nlohmann::json& object, const char* key)
{
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return nullptr;
    // Points into the object, so it is valid only while that member stays in place.
    return found->get_ptr<const std::string*>();
}

bool isListOfObjects(const nlohmann::json& value)
{
    // An empty array passes here and in isListOfTexts, since all_of is true for no elements.
    return value.is_array() && std::all_of(value.begin(), value.end(), [](const auto& e) { return e.is_object(); });
}

bool isListOfTexts(const nlohmann::json& value)
{
    return value.is_array() && std::all_of(value.begin(), value.end(), [](const auto& e) { return e.is_string(); });
}

} // namespace tamberlyn::fido
