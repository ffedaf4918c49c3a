/*
 * Builds dotted names in one forward pass over the bytes, gathering labels in current until a zero
 * byte closes the name.
 */
#include "Tamberlyn/OpenVPN/DNSNameList.hpp"

#include "CorvantisCore/Configuration/UnicodeCharacterSet.hpp"

#include <algorithm>

namespace tamberlyn {

std::vector<std::string> decodeDNSNameList(std::span<const std::uint8_t> bytes)
{
    std::vector<std::string> names;
    std::string current;
    std::size_t position = 0;
    while (true) {
        while (position < bytes.size() && bytes[position] == 0) ++position;
        if (position >= bytes.size()) return names;
        const std::size_t length = bytes[position++];
        const std::size_t take = std::min(length, bytes.size() - position);
        const std::string label(reinterpret_cast<const char*>(bytes.data() + position), take);
        position += take;
        if (!corvantis::unicode_text::isValidUTF8(label)) continue;
        current += label;
        // A nonzero byte here is the next label's length: 3 "lan" 2 "us" 0 gives "lan." first and
        // then "lan.us". At the end of the bytes the loop returns without storing current.
        if (position >= bytes.size() || bytes[position] != 0) {
            current += ".";
            continue;
        }
        if (!current.empty() && std::find(names.begin(), names.end(), current) == names.end()) names.push_back(current);
        current.clear();
    }
}

} // namespace tamberlyn
