#include "Tamberlyn/Importers/AccessServerReplies.hpp"

#include "CorvantisCore/Core/DataEncodings.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <regex>

namespace tamberlyn {

namespace {

constexpr std::string_view kMessageTag = "<Message>";
// libstdc++'s regex recurses once per character matched: a message is read within this much of
// its "<Message>", so that a huge reply cannot exhaust the stack.
constexpr std::size_t kMessageWindow = 16 * 1024;

// The first match of `pattern` (which begins with "<Message>" and whose "." stops at line ends)
// in `text`: every match lies within one line and begins at a "<Message>".
std::optional<std::match_results<std::string_view::const_iterator>> firstMessageMatch(std::string_view text,
                                                                                      const std::regex& pattern)
{
    std::size_t lineStart = 0;
    while (lineStart <= text.size()) {
        std::size_t lineEnd = text.find_first_of("\r\n", lineStart);
        if (lineEnd == std::string_view::npos) lineEnd = text.size();
        const std::string_view line = text.substr(lineStart, lineEnd - lineStart);
        for (std::size_t at = line.find(kMessageTag); at != std::string_view::npos; at = line.find(kMessageTag, at + 1)) {
            const std::string_view window = line.substr(at, kMessageWindow);
            std::match_results<std::string_view::const_iterator> match;
            if (std::regex_search(window.begin(), window.end(), match, pattern, std::regex_constants::match_continuous))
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
    auto match = firstMessageMatch(text, pattern);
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
    auto match = firstMessageMatch(text, pattern);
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
