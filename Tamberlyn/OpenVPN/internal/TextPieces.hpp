// Cutting OpenVPN's lines into pieces, empty pieces kept.
#pragma once

#include <string>
#include <vector>

namespace tamberlyn::detail {

// Gives one piece more than there are separators: "a,,b" cut at commas is "a", "", "b"; "a," is
// "a", ""; empty text is one empty piece.
inline std::vector<std::string> splitAll(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const auto at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

} // namespace tamberlyn::detail
