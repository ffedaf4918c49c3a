#pragma once

// Base64 for every module. Its readers differ in what they take, so every decoding names its
// alphabet, whether padding is required and what it skips; the common forms have names below.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class Base64Alphabet {
    standard, // "+" and "/"
    urlSafe,  // "-" and "_"
    either,   // any of the four, mixed as they come (written as standard)
};

enum class Base64Padding {
    required, // the last group filled up with "="
    optional, // the "=" of the last group may be left out, in whole or in part
    none,     // no "=" at all
};

enum class Base64Skipping {
    nothing,
    whitespace,      // space, tab, CR and LF, anywhere
    outsideAlphabet, // every character that is neither in the alphabet nor "="
};

struct Base64Decoding {
    Base64Alphabet alphabet;
    Base64Padding padding;
    Base64Skipping skipping;
};

// "=" stands only at the end, at most two of them, and a last group of one character is never
// whole; the unused low bits of the last character are not looked at.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text, Base64Decoding decoding);
// Padded unless padding is none.
std::string base64Encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet, Base64Padding padding);

// Standard alphabet with padding, on one line.
std::string base64Encode(std::span<const std::uint8_t> bytes);
// The property-list and JSON form: standard alphabet, padding required, white space skipped.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

// Standard Base64 with "-" for "+", "_" for "/" and no "=".
std::string base64URLSafeEncode(std::span<const std::uint8_t> bytes);
// Either alphabet, padding optional, nothing skipped.
std::optional<std::vector<std::uint8_t>> base64URLSafeDecode(std::string_view text);

} // namespace platform
