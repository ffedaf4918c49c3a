#include "platform/foundation/UTF8.hpp"

namespace platform {

UTF8Scalar decodeUTF8Scalar(std::string_view text, std::size_t offset, UTF8Malformed malformed)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[offset + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {lead, 1, true};
    // Table 3-7 of the Unicode standard: the second byte's range shuts out overlong forms,
    // surrogates and values above U+10FFFF, so a sequence is bad at its first bad byte.
    std::size_t length;
    char32_t value;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {kReplacementCharacter, 1, false};
    }
    std::size_t taken = 1;
    for (; taken < length && offset + taken < text.size(); ++taken) {
        const unsigned char next = byte(taken);
        if (next < (taken == 1 ? low : 0x80) || next > (taken == 1 ? high : 0xBF)) break;
        value = (value << 6) | (next & 0x3F);
    }
    if (taken == length) return {value, length, true};
    return {kReplacementCharacter, malformed == UTF8Malformed::replaceEachByte ? 1 : taken, false};
}

bool isValidUTF8(std::string_view text)
{
    for (std::size_t offset = 0; offset < text.size();) {
        const UTF8Scalar decoded = decodeUTF8Scalar(text, offset, UTF8Malformed::refuse);
        if (!decoded.wellFormed) return false;
        offset += decoded.length;
    }
    return true;
}

std::optional<std::string> decodeUTF8(std::string_view bytes, UTF8Malformed malformed)
{
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t offset = 0; offset < bytes.size();) {
        const UTF8Scalar decoded = decodeUTF8Scalar(bytes, offset, malformed);
        if (decoded.wellFormed) {
            out.append(bytes.substr(offset, decoded.length));
        } else if (malformed == UTF8Malformed::refuse) {
            return std::nullopt;
        } else {
            out.append(replacement);
        }
        offset += decoded.length;
    }
    return out;
}

std::optional<std::u32string> decodeUTF8Scalars(std::string_view bytes, UTF8Malformed malformed)
{
    std::u32string out;
    out.reserve(bytes.size());
    for (std::size_t offset = 0; offset < bytes.size();) {
        const UTF8Scalar decoded = decodeUTF8Scalar(bytes, offset, malformed);
        if (!decoded.wellFormed && malformed == UTF8Malformed::refuse) return std::nullopt;
        out.push_back(decoded.scalar);
        offset += decoded.length;
    }
    return out;
}

std::string encodeUTF8(std::u32string_view scalars)
{
    std::string out;
    out.reserve(scalars.size());
    for (char32_t c : scalars) appendUTF8(out, c);
    return out;
}

} // namespace platform
