#include "Tamberlyn/Importers/AccessServerReplies.hpp"

#include "CorvantisCore/Core/DataEncodings.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <regex>

namespace tamberlyn {

namespace {

constexpr std::string_view kMessageTag = "<Message>";
constexpr std::string_view kMessageEnd = "</Message>";
// A message is read within this much of its "<Message>": libstdc++'s regex recurses once per
// character it matches, so a longer one could exhaust the stack.
constexpr std::size_t kMessageWindow = 4 * 1024;

// Where a match of the pattern that begins at the window's start ends; nothing without one. The
// patterns are matched by their regular expressions, but only once these linear scans have found
// where: backtracking over a hostile reply without a match would take cubic time.
using MatchEnd = std::optional<std::size_t> (*)(std::string_view window);

// "<Message>CRV1:(.+?):(.+?):(.+?):(.+?)</Message>": each lazy group ends at the first colon (or
// close tag) after its first character, and taking the earliest of each is the regex's answer.
std::optional<std::size_t> crv1MatchEnd(std::string_view window)
{
    constexpr std::string_view head = "<Message>CRV1:";
    if (window.substr(0, head.size()) != head) return std::nullopt;
    std::size_t position = head.size();
    for (int field = 0; field < 3; ++field) {
        const std::size_t colon = window.find(':', position + 1);
        if (colon == std::string_view::npos) return std::nullopt;
        position = colon + 1;
    }
    const std::size_t close = window.find(kMessageEnd, position + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return close + kMessageEnd.size();
}

// "<Message>.*?\((\d+?)\)</Message>": the first "(" followed by digits and ")</Message>".
std::optional<std::size_t> errorCodeMatchEnd(std::string_view window)
{
    constexpr std::string_view tail = ")</Message>";
    if (window.substr(0, kMessageTag.size()) != kMessageTag) return std::nullopt;
    for (std::size_t open = window.find('(', kMessageTag.size()); open != std::string_view::npos;
         open = window.find('(', open + 1)) {
        std::size_t end = open + 1;
        while (end < window.size() && window[end] >= '0' && window[end] <= '9') ++end;
        if (end > open + 1 && window.substr(end, tail.size()) == tail) return end + tail.size();
    }
    return std::nullopt;
}

// The first match of `pattern` in `text`. Its "." stops at line ends, so every match lies within
// one line, and it begins with "<Message>".
std::optional<std::match_results<std::string_view::const_iterator>> firstMessageMatch(std::string_view text,
                                                                                      const std::regex& pattern,
                                                                                      MatchEnd matchEnd)
{
    std::size_t lineStart = 0;
    while (lineStart <= text.size()) {
        std::size_t lineEnd = text.find_first_of("\r\n", lineStart);
        if (lineEnd == std::string_view::npos) lineEnd = text.size();
        const std::string_view line = text.substr(lineStart, lineEnd - lineStart);
        for (std::size_t at = line.find(kMessageTag); at != std::string_view::npos; at = line.find(kMessageTag, at + 1)) {
            const std::string_view window = line.substr(at, kMessageWindow);
            const auto end = matchEnd(window);
            if (!end) continue;
            const std::string_view matched = window.substr(0, *end);
            std::match_results<std::string_view::const_iterator> match;
            if (std::regex_search(matched.begin(), matched.end(), match, pattern, std::regex_constants::match_continuous))
                return match;
        }
        lineStart = lineEnd + 1;
    }
    return std::nullopt;
}

int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

} // namespace

bool CRV1Challenge::needsResponse() const { return std::find(flags.begin(), flags.end(), "R") != flags.end(); }

std::optional<CRV1Challenge> findCRV1Challenge(std::string_view text)
{
    static const std::regex pattern("<Message>CRV1:(.+?):(.+?):(.+?):(.+?)</Message>", std::regex::ECMAScript);
    auto match = firstMessageMatch(text, pattern, crv1MatchEnd);
    if (!match) return std::nullopt;
    CRV1Challenge challenge;
    const std::string flags = (*match)[1].str();
    for (std::size_t start = 0;;) {
        const std::size_t comma = flags.find(',', start);
        challenge.flags.push_back(flags.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    challenge.stateID = (*match)[2].str();
    challenge.usernameBase64 = (*match)[3].str();
    challenge.challengeText = (*match)[4].str();
    return challenge;
}

std::optional<std::int64_t> findMessageErrorCode(std::string_view text)
{
    static const std::regex pattern(R"(<Message>.*?\((\d+?)\)</Message>)", std::regex::ECMAScript);
    auto match = firstMessageMatch(text, pattern, errorCodeMatchEnd);
    if (!match) return std::nullopt;
    const std::string digits = (*match)[1].str();
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

std::optional<platform::Data> fromBase64(std::string_view text)
{
    if (text.size() % 4 != 0) return std::nullopt;
    platform::Data out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + static_cast<std::size_t>(k)];
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++padding;
                continue;
            }
            // Nothing but padding may follow padding.
            if (padding > 0) return std::nullopt;
            v[k] = base64Value(c);
            if (v[k] < 0) return std::nullopt;
        }
        const std::uint32_t bits = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) | (std::uint32_t(v[2]) << 6) |
                                   std::uint32_t(v[3]);
        out.push_back(static_cast<std::uint8_t>(bits >> 16));
        if (padding < 2) out.push_back(static_cast<std::uint8_t>(bits >> 8));
        if (padding < 1) out.push_back(static_cast<std::uint8_t>(bits));
    }
    return out;
}

std::string base64(std::string_view bytes)
{
    return corvantis::base64EncodedStringWithSeparateLines(corvantis::Data(bytes.begin(), bytes.end()),
                                                           std::numeric_limits<std::int64_t>::max());
}

std::optional<std::string> decodeCRV1Username(std::string_view base64Username)
{
    auto bytes = fromBase64(base64Username);
    if (!bytes) return std::nullopt;
    return corvantis::utf8String(corvantis::Data(bytes->begin(), bytes->end()));
}

} // namespace tamberlyn
