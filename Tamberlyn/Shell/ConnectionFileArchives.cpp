#include "Tamberlyn/Shell/ConnectionFileArchives.hpp"

#include "CorvantisCore/Configuration/UnicodeCharacterSet.hpp"

#include <string_view>
#include <utility>

namespace tamberlyn {

namespace {

// The scalar that starts at `at` and its length in bytes; a byte that starts no valid sequence
// is a scalar of its own that no character set holds.
std::pair<char32_t, std::size_t> scalarAt(std::string_view text, std::size_t at)
{
    const std::u32string decoded = corvantis::unicode_text::decode(text.substr(at, 4));
    const char32_t scalar = decoded.empty() ? U'\uFFFD' : decoded.front();
    std::string encoded;
    corvantis::unicode_text::append(encoded, scalar);
    if (text.compare(at, encoded.size(), encoded) != 0) return {U'\uFFFD', 1};
    return {scalar, encoded.size()};
}

// Trimmed of white space and line breaks at both ends, the bytes between left as they are (a
// file name need not be UTF-8).
std::string_view trimmedBytes(std::string_view text)
{
    const auto& set = corvantis::UnicodeCharacterSet::whitespacesAndNewlines();
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto [scalar, length] = scalarAt(text, begin);
        if (!set.contains(scalar)) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        // Back over continuation bytes to the start of the last scalar.
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        const auto [scalar, length] = scalarAt(text, start);
        if (start + length != end || !set.contains(scalar)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

} // namespace

std::optional<std::string> ConnectionFileArchives::tarBundleFolder(const std::string& listing)
{
    if (!listing.starts_with("x ")) return std::nullopt;
    const std::string_view first = std::string_view(listing).substr(0, listing.find('\n')).substr(2);
    // Empty parts between slashes do not count, so "/a/b" and "a//b" both give "a".
    std::size_t start = 0;
    while (start < first.size()) {
        const std::size_t end = std::min(first.find('/', start), first.size());
        if (end > start) return std::string(first.substr(start, end - start));
        start = end + 1;
    }
    return std::nullopt;
}

std::vector<std::string> ConnectionFileArchives::unzipConfigurationFiles(const std::string& listing)
{
    std::vector<std::string> files;
    if (!listing.starts_with("Archive: ")) return files;
    std::size_t start = 0;
    while (start <= listing.size()) {
        std::size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        const std::string line(trimmedBytes(std::string_view(listing).substr(start, end - start)));
        start = end + 1;
        if (!line.ends_with(".ovpn")) continue;
        for (std::string_view word : {"inflating: ", "extracting: "}) {
            if (line.starts_with(word)) {
                files.push_back(line.substr(word.size()));
                break;
            }
        }
    }
    return files;
}

} // namespace tamberlyn
