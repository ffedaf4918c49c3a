#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvantis::configuration_detail {

// Decimal with an optional "+" or "-" sign, nothing else, within the signed 64-bit range.
inline std::optional<std::int64_t> readInteger(std::string_view digits) {
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    }
    if (digits.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

} // namespace corvantis::configuration_detail
