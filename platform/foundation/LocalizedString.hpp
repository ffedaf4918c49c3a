#pragma once

#include "platform/foundation/Bundle.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

// The English text for `key` from <resources>/en.lproj/<table>.strings of the bundle (the main
// bundle by default); the key itself when the table or the entry is missing.
std::string localizedString(std::string_view key, std::string_view table = "Localizable");
std::string localizedString(std::string_view key, std::string_view table, const Bundle& bundle);

// Parses a .strings table: "key" = "value"; entries with /* */ and // comments, the escapes
// \" \\ \n \t \r \0 and \Uxxxx, unquoted alphanumeric keys and values, and "key"; meaning a value
// equal to the key. UTF-8, or UTF-16 with a byte-order mark. Nothing when it is malformed.
std::optional<std::map<std::string, std::string>> parseStringsTable(std::string_view bytes);

// One argument of formatString.
using FormatArgument = std::variant<std::string, std::int64_t, double>;

// Fills "%@" (any argument as text), "%d"/"%i"/"%ld"/"%lld"/"%u"/"%lu"/"%llu"/"%zu" (integers),
// "%f" and "%g" (reals) and "%%" from `arguments` in order, or by position with "%1$@".
// It never hands text to printf: an argument is inserted as it is, so "%s" inside an
// argument stays "%s". A directive without an argument, or one it does not know, is kept
// literally.
std::string formatString(std::string_view format, const std::vector<FormatArgument>& arguments);

template <class... Args>
std::string format(std::string_view fmt, const Args&... args)
{
    std::vector<FormatArgument> list;
    auto add = [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, bool>) {
            list.emplace_back(std::int64_t{a ? 1 : 0});
        } else if constexpr (std::is_integral_v<A>) {
            list.emplace_back(static_cast<std::int64_t>(a));
        } else if constexpr (std::is_floating_point_v<A>) {
            list.emplace_back(static_cast<double>(a));
        } else {
            list.emplace_back(std::string(a));
        }
    };
    (add(args), ...);
    return formatString(fmt, list);
}

} // namespace platform
