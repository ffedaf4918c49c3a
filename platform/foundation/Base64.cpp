#include "platform/foundation/Base64.hpp"

#include <algorithm>

namespace platform {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int sextet(char c, Base64Alphabet alphabet)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    const bool standard = alphabet != Base64Alphabet::urlSafe;
    const bool urlSafe = alphabet != Base64Alphabet::standard;
    if ((c == '+' && standard) || (c == '-' && urlSafe)) return 62;
    if ((c == '/' && standard) || (c == '_' && urlSafe)) return 63;
    return -1;
}

bool skipped(char c, Base64Skipping skipping)
{
    switch (skipping) {
    case Base64Skipping::nothing: return false;
    case Base64Skipping::whitespace: return c == ' ' || c == '\t' || c == '\n' || c == '\r';
    case Base64Skipping::outsideAlphabet: return true; // asked only of characters outside it
    }
    return false;
}

} // namespace

std::string base64Encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet, Base64Padding padding)
{
    const char* letters = alphabet == Base64Alphabet::urlSafe ? kURLSafe : kStandard;
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = std::uint32_t{bytes[i]} << 16;
        if (n > 1) group |= std::uint32_t{bytes[i + 1]} << 8;
        if (n > 2) group |= bytes[i + 2];
        for (std::size_t k = 0; k < 4; ++k) {
            if (k <= n)
                out += letters[(group >> (18 - 6 * k)) & 63];
            else if (padding != Base64Padding::none)
                out += '=';
        }
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text, Base64Decoding decoding)
{
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    std::size_t count = 0; // characters of the alphabet taken
    std::size_t padding = 0;
    for (const char c : text) {
        if (c == '=') {
            if (++padding > 2) return std::nullopt;
            continue;
        }
        const int value = sextet(c, decoding.alphabet);
        if (value < 0) {
            if (skipped(c, decoding.skipping)) continue;
            return std::nullopt;
        }
        if (padding > 0) return std::nullopt; // data after "="
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        if (++count % 4 == 0) {
            out.push_back(static_cast<std::uint8_t>(bits >> 16));
            out.push_back(static_cast<std::uint8_t>(bits >> 8));
            out.push_back(static_cast<std::uint8_t>(bits));
            bits = 0;
        }
    }
    const std::size_t rest = count % 4;
    const std::size_t missing = rest == 0 ? 0 : 4 - rest;
    if (rest == 1 || padding > missing) return std::nullopt;
    if (decoding.padding == Base64Padding::required && padding != missing) return std::nullopt;
    if (decoding.padding == Base64Padding::none && padding > 0) return std::nullopt;
    if (rest == 2) out.push_back(static_cast<std::uint8_t>(bits >> 4));
    if (rest == 3) {
        out.push_back(static_cast<std::uint8_t>(bits >> 10));
        out.push_back(static_cast<std::uint8_t>(bits >> 2));
    }
    return out;
}

std::string base64Encode(std::span<const std::uint8_t> bytes)
{
    return base64Encode(bytes, Base64Alphabet::standard, Base64Padding::required);
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text)
{
    return base64Decode(text, {Base64Alphabet::standard, Base64Padding::required, Base64Skipping::whitespace});
}

std::string base64URLSafeEncode(std::span<const std::uint8_t> bytes)
{
    return base64Encode(bytes, Base64Alphabet::urlSafe, Base64Padding::none);
}

std::optional<std::vector<std::uint8_t>> base64URLSafeDecode(std::string_view text)
{
    return base64Decode(text, {Base64Alphabet::either, Base64Padding::optional, Base64Skipping::nothing});
}

} // namespace platform
