#include "platform/foundation/ByteCountFormatter.hpp"

namespace platform {

namespace {

std::string grouped(unsigned __int128 value)
{
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    } while (value);
    for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(static_cast<std::size_t>(i), ",");
    return digits;
}

} // namespace

std::string formatByteCount(std::uint64_t bytes)
{
    if (bytes < 1024) return grouped(bytes) + (bytes == 1 ? " byte" : " bytes");

    static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    int unit = 0; // index into kUnits; the divisor is 1024^(unit+1)
    while (unit < 5 && bytes >= (1ull << (10 * (unit + 2)))) ++unit;

    for (;;) {
        const int decimals = unit == 0 ? 0 : unit == 1 ? 1 : 2;
        unsigned __int128 scale = 1;
        for (int i = 0; i < decimals; ++i) scale *= 10;
        const unsigned __int128 divisor = static_cast<unsigned __int128>(1) << (10 * (unit + 1));
        const unsigned __int128 numerator = static_cast<unsigned __int128>(bytes) * scale;
        unsigned __int128 q = numerator / divisor;
        const unsigned __int128 r = numerator % divisor;
        if (2 * r > divisor || (2 * r == divisor && (q & 1))) ++q;
        if (q >= 1024 * scale && unit < 5) {
            ++unit;
            continue;
        }
        unsigned __int128 whole = q / scale;
        unsigned __int128 fraction = q % scale;
        std::string text = grouped(whole);
        if (fraction) {
            std::string f;
            for (int i = 0; i < decimals; ++i) {
                f.insert(f.begin(), static_cast<char>('0' + static_cast<int>(fraction % 10)));
                fraction /= 10;
            }
            while (!f.empty() && f.back() == '0') f.pop_back();
            text += "." + f;
        }
        return text + " " + kUnits[unit];
    }
}

} // namespace platform
