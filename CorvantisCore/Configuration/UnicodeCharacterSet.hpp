#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvantis {

// A set of Unicode scalars described by general categories, single scalars and ranges, with
// exclusions. The configuration format is defined over such sets rather than over bytes.
class UnicodeCharacterSet {
public:
    // ICU's general-category mask bits (U_GC_*_MASK); kept as plain numbers so that this header
    // does not pull ICU in.
    enum Category : std::uint32_t {
        categoryZs = 1u << 12,
        categoryZl = 1u << 13,
        categoryZp = 1u << 14,
        categoryCc = 1u << 15,
        categoryCf = 1u << 16,
    };

    UnicodeCharacterSet() = default;
    UnicodeCharacterSet(std::uint32_t categories, std::vector<std::pair<char32_t, char32_t>> ranges,
                        std::vector<char32_t> excluded = {});
    static UnicodeCharacterSet of(std::u32string_view scalars);

    bool contains(char32_t scalar) const;
    UnicodeCharacterSet united(const UnicodeCharacterSet& other) const;

    // The sets of the configuration format.
    static const UnicodeCharacterSet& newlines();               // U+000A..U+000D, U+0085, U+2028, U+2029
    static const UnicodeCharacterSet& whitespaces();            // Zs and U+0009
    static const UnicodeCharacterSet& whitespacesAndNewlines(); // Z, U+0009..U+000D, U+0085
    static const UnicodeCharacterSet& controlAndFormat();       // Cc and Cf except U+0009, U+000A, U+000D

private:
    std::uint32_t categories_ = 0;
    std::vector<std::pair<char32_t, char32_t>> ranges_;
    std::vector<char32_t> excluded_;
    std::vector<UnicodeCharacterSet> unions_;
};

namespace unicode_text {

// UTF-8 <-> scalars. decode() turns malformed bytes into U+FFFD; isValidUTF8 says whether there are any.
std::u32string decode(std::string_view utf8);
// The scalar at byte i and its length in bytes; a malformed byte is U+FFFD of length 1.
std::size_t decodeScalar(std::string_view utf8, std::size_t i, char32_t& scalar);
std::string encode(std::u32string_view scalars);
void append(std::string& out, char32_t scalar);
bool isValidUTF8(std::string_view bytes);

std::u32string_view trimmed(std::u32string_view text, const UnicodeCharacterSet& set);
std::string trimmed(std::string_view utf8, const UnicodeCharacterSet& set);
std::string lowercased(std::string_view utf8);
bool startsWith(std::u32string_view text, std::u32string_view prefix);

} // namespace unicode_text

} // namespace corvantis
