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

// The configuration format walks text a byte at a time where it is broken.
std::size_t decodeScalar(std::string_view utf8, std::size_t i, char32_t& scalar) {
    const auto decoded = platform::decodeUTF8Scalar(utf8, i, platform::UTF8Malformed::replaceEachByte);
    scalar = decoded.scalar;
    return decoded.length;
}

std::u32string decode(std::string_view utf8) { return *platform::decodeUTF8Scalars(utf8, platform::UTF8Malformed::replaceEachByte); }

bool isValidUTF8(std::string_view bytes) { return platform::isValidUTF8(bytes); }

void append(std::string& out, char32_t c) { platform::appendUTF8(out, c); }

std::string encode(std::u32string_view scalars) { return platform::encodeUTF8(scalars); }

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
