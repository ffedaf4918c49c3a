#include "CorvantisCore/Configuration/UnicodeCharacterSet.hpp"
#include "platform/foundation/UTF8.hpp"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace corvantis {

static_assert(UnicodeCharacterSet::categoryZs == U_GC_ZS_MASK);
static_assert(UnicodeCharacterSet::categoryZl == U_GC_ZL_MASK);
static_assert(UnicodeCharacterSet::categoryZp == U_GC_ZP_MASK);
static_assert(UnicodeCharacterSet::categoryCc == U_GC_CC_MASK);
static_assert(UnicodeCharacterSet::categoryCf == U_GC_CF_MASK);

UnicodeCharacterSet::UnicodeCharacterSet(std::uint32_t categories, std::vector<std::pair<char32_t, char32_t>> ranges,
                                         std::vector<char32_t> excluded)
    : categories_(categories), ranges_(std::move(ranges)), excluded_(std::move(excluded)) {}

UnicodeCharacterSet UnicodeCharacterSet::of(std::u32string_view scalars) {
    std::vector<std::pair<char32_t, char32_t>> ranges;
    for (char32_t c : scalars) ranges.emplace_back(c, c);
    return UnicodeCharacterSet(0, std::move(ranges));
}

bool UnicodeCharacterSet::contains(char32_t scalar) const {
    for (const auto& other : unions_) {
        if (other.contains(scalar)) return true;
    }
    if (std::find(excluded_.begin(), excluded_.end(), scalar) != excluded_.end()) return false;
    for (const auto& [low, high] : ranges_) {
        if (scalar >= low && scalar <= high) return true;
    }
    if (categories_ != 0 && scalar <= 0x10FFFF) {
        return (U_GET_GC_MASK(static_cast<UChar32>(scalar)) & categories_) != 0;
    }
    return false;
}

UnicodeCharacterSet UnicodeCharacterSet::united(const UnicodeCharacterSet& other) const {
    UnicodeCharacterSet result;
    result.unions_ = {*this, other};
    return result;
}

const UnicodeCharacterSet& UnicodeCharacterSet::newlines() {
    static const UnicodeCharacterSet set(0, {{0x0A, 0x0D}, {0x85, 0x85}, {0x2028, 0x2029}});
    return set;
}

const UnicodeCharacterSet& UnicodeCharacterSet::whitespaces() {
    static const UnicodeCharacterSet set(categoryZs, {{0x09, 0x09}});
    return set;
}

const UnicodeCharacterSet& UnicodeCharacterSet::whitespacesAndNewlines() {
    // The tab belongs here too: a tab must separate words and may follow the meta prefix.
    static const UnicodeCharacterSet set(categoryZs | categoryZl | categoryZp, {{0x09, 0x0D}, {0x85, 0x85}});
    return set;
}

const UnicodeCharacterSet& UnicodeCharacterSet::controlAndFormat() {
    static const UnicodeCharacterSet set(categoryCc | categoryCf, {}, {0x09, 0x0A, 0x0D});
    return set;
}

namespace unicode_text {

namespace {

// Decodes one scalar at i; returns 0 length for a malformed sequence.
std::size_t decodeOne(std::string_view s, std::size_t i, char32_t& out) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    std::size_t length;
    char32_t value;
    char32_t minimum;
    if ((b0 & 0xE0) == 0xC0) {
        length = 2, value = b0 & 0x1F, minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3, value = b0 & 0x0F, minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4, value = b0 & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    if (i + length > s.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) return 0;
        value = (value << 6) | (b & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    out = value;
    return length;
}

} // namespace

std::size_t decodeScalar(std::string_view utf8, std::size_t i, char32_t& scalar) {
    const std::size_t n = decodeOne(utf8, i, scalar);
    if (n != 0) return n;
    scalar = 0xFFFD;
    return 1;
}

std::u32string decode(std::string_view utf8) {
    std::u32string result;
    result.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        char32_t c;
        const std::size_t n = decodeOne(utf8, i, c);
        if (n == 0) {
            result.push_back(0xFFFD);
            ++i;
        } else {
            result.push_back(c);
            i += n;
        }
    }
    return result;
}

bool isValidUTF8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t c;
        const std::size_t n = decodeOne(bytes, i, c);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

void append(std::string& out, char32_t c) { platform::appendUTF8(out, c); }

std::string encode(std::u32string_view scalars) {
    std::string out;
    out.reserve(scalars.size());
    for (char32_t c : scalars) append(out, c);
    return out;
}

std::u32string_view trimmed(std::u32string_view text, const UnicodeCharacterSet& set) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && set.contains(text[begin])) ++begin;
    while (end > begin && set.contains(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::string trimmed(std::string_view utf8, const UnicodeCharacterSet& set) {
    const std::u32string scalars = decode(utf8);
    return encode(trimmed(std::u32string_view(scalars), set));
}

std::string lowercased(std::string_view utf8) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    text.toLower(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

bool startsWith(std::u32string_view text, std::u32string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

} // namespace unicode_text

} // namespace corvantis
