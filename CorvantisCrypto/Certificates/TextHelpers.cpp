#include "CorvantisCrypto/Certificates/TextHelpers.hpp"

#include <optional>

#include "platform/foundation/UTF8.hpp"

namespace corvantis::crypto {

namespace {

// Key and certificate texts are walked one maximal ill-formed subpart at a time.
platform::UTF8Scalar decodeOne(std::string_view text, std::size_t i) {
  return platform::decodeUTF8Scalar(text, i, platform::UTF8Malformed::replaceEachSubpart);
}

std::string_view textOf(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool isWhitespaceOrNewline(std::uint32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool isValidUTF8(std::span<const std::uint8_t> bytes) {
  return platform::isValidUTF8(textOf(bytes));
}

std::string decodingUTF8Lossy(std::span<const std::uint8_t> bytes) {
  return *platform::decodeUTF8(textOf(bytes), platform::UTF8Malformed::replaceEachSubpart);
}

std::string_view trimmingWhitespaceAndNewlines(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const auto d = decodeOne(text, start);
    if (!d.wellFormed || !isWhitespaceOrNewline(d.scalar)) break;
    start += d.length;
  }
  // Scan forward, remembering where the last non-space character ended.
  std::size_t end = start;
  for (std::size_t i = start; i < text.size();) {
    const auto d = decodeOne(text, i);
    i += d.length;
    if (!d.wellFormed || !isWhitespaceOrNewline(d.scalar)) end = i;
  }
  return text.substr(start, end - start);
}

std::string removingWhitespaceAndNewlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto d = decodeOne(text, i);
    if (!d.wellFormed || !isWhitespaceOrNewline(d.scalar)) out.append(text.substr(i, d.length));
    i += d.length;
  }
  return out;
}

}  // namespace corvantis::crypto
