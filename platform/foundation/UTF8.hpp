#pragma once

// UTF-8 decoding and encoding for every module. Well-formed means what Unicode says (no overlong
// forms, no surrogates, nothing above U+10FFFF, no cut-short sequences); what becomes of the rest
// differs between readers, so each call names it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

enum class UTF8Malformed {
    refuse,             // the text as a whole is refused
    replaceEachSubpart, // one U+FFFD per maximal ill-formed subpart (Unicode's recommended practice)
    replaceEachByte,    // one U+FFFD per byte that starts no well-formed sequence
};

struct UTF8Scalar {
    char32_t scalar;    // U+FFFD where the bytes are ill-formed
    std::size_t length; // bytes taken, at least 1
    bool wellFormed;
};

// The scalar that starts at `offset`, which must lie inside `text`. An ill-formed sequence takes
// one byte with replaceEachByte, its maximal ill-formed subpart otherwise.
UTF8Scalar decodeUTF8Scalar(std::string_view text, std::size_t offset, UTF8Malformed malformed);

bool isValidUTF8(std::string_view text);

// The text with its ill-formed sequences replaced; nothing only for refuse and such a sequence.
std::optional<std::string> decodeUTF8(std::string_view bytes, UTF8Malformed malformed);
std::optional<std::u32string> decodeUTF8Scalars(std::string_view bytes, UTF8Malformed malformed);

inline void appendUTF8(std::string& out, std::uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string encodeUTF8(std::u32string_view scalars);

} // namespace platform
