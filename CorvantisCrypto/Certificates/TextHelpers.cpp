#include "CorvantisCrypto/Certificates/TextHelpers.hpp"

#include <optional>

namespace corvantis::crypto {

namespace {

struct Decoded {
  std::uint32_t code;
  std::size_t length;  // bytes taken; for a malformed sequence its maximal valid prefix (at least 1)
  bool valid;
};

Decoded decodeOne(std::span<const std::uint8_t> bytes, std::size_t i) {
  const std::uint8_t lead = bytes[i];
  if (lead < 0x80) return {lead, 1, true};
  std::size_t extra = 0;
  std::uint32_t code = 0;
  std::uint8_t low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1, code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2, code = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3, code = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  std::size_t k = 1;
  for (; k <= extra; ++k) {
    if (i + k >= bytes.size()) return {0xFFFD, k, false};
    const std::uint8_t b = bytes[i + k];
    const bool fits = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!fits) return {0xFFFD, k, false};
    code = (code << 6) | (b & 0x3F);
  }
  return {code, k, true};
}

void appendUTF8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

bool isWhitespaceOrNewline(std::uint32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

bool isValidUTF8(std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decodeOne(bytes, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

std::string decodingUTF8Lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decodeOne(bytes, i);
    appendUTF8(out, d.code);
    i += d.length;
  }
  return out;
}

std::string_view trimmingWhitespaceAndNewlines(std::string_view text) {
  const auto bytes = bytesOf(text);
  std::size_t start = 0;
  while (start < bytes.size()) {
    const Decoded d = decodeOne(bytes, start);
    if (!d.valid || !isWhitespaceOrNewline(d.code)) break;
    start += d.length;
  }
  // Scan forward, remembering where the last non-space character ended.
  std::size_t end = start;
  for (std::size_t i = start; i < bytes.size();) {
    const Decoded d = decodeOne(bytes, i);
    i += d.length;
    if (!d.valid || !isWhitespaceOrNewline(d.code)) end = i;
  }
  return text.substr(start, end - start);
}

std::string removingWhitespaceAndNewlines(std::string_view text) {
  const auto bytes = bytesOf(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decodeOne(bytes, i);
    if (!d.valid || !isWhitespaceOrNewline(d.code)) out.append(text.substr(i, d.length));
    i += d.length;
  }
  return out;
}

}  // namespace corvantis::crypto
