/*
 * Turns bytes into hex and base64 text and back, and integers into bytes of a fixed order and
 * back. The text decoders throw on malformed input, while the integer readers only assert the
 * length. Both base64 decoders end in the same CorvantisCore call, so they differ in the checking
 * or trimming done before it. No state is kept between calls.
 */
#include "obfuscation/core/BinaryEncoding.hpp"

#include <cassert>

#include "CorvantisCore/Core/DataEncodings.hpp"
#include "obfuscation/core/VpnObfsError.hpp"

namespace obfuscation::BinaryEncoding {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Only narrows the view: the result points into the caller's text and must not outlive it.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isStandardBase64Character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

VpnObfsError base64Failure() { return VpnObfsError::invalidArgument("unable to decode base64"); }

}  // namespace

std::string hexString(const Data& data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(data.size() * 2);
  for (std::uint8_t byte : data) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0F]);
  }
  return text;
}

// White space is cut off before the length test, so " 4f " gives the single byte 0x4F, while a
// space between digits is refused. Blank text gives no bytes.
Data decodeHex(std::string_view text) {
  text = trimmed(text);
  if (text.size() % 2 != 0) throw VpnObfsError::invalidArgument("odd-length hex string");
  Data bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hexDigit(text[i]);
    const int low = hexDigit(text[i + 1]);
    if (high < 0 || low < 0) throw VpnObfsError::invalidArgument("invalid hex character sequence");
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return bytes;
}

Data decodeBase64(std::string_view text) {
  // The landed decoder also takes the URL alphabet and missing padding; this one must not.
  if (text.size() % 4 != 0) throw base64Failure();
  // Counts at most two trailing "=", leaving any other for the loop below to refuse: "QQ==" has
  // its first two characters checked, while "Q===" fails at its second.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    if (!isStandardBase64Character(text[i])) throw base64Failure();
  }
  auto decoded = corvantis::fromBase64URLSafeEncoded(text);
  if (!decoded) throw base64Failure();
  return *decoded;
}

Data decodeBase64URLSafe(std::string_view text) {
  auto decoded = corvantis::fromBase64URLSafeEncoded(trimmed(text));
  if (!decoded) throw base64Failure();
  return *decoded;
}

std::string base64URLSafeString(const Data& data) { return corvantis::base64URLSafeEncodedString(data); }

// The assert vanishes under NDEBUG, so the caller's own length check is what keeps the reads in
// bounds. Bytes past the second are ignored.
std::uint16_t readUInt16BigEndian(const Data& data) {
  assert(data.size() >= 2);
  return static_cast<std::uint16_t>(data[0] << 8 | data[1]);
}

std::uint64_t readUInt64BigEndian(const Data& data) {
  assert(data.size() >= 8);
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = value << 8 | data[i];
  return value;
}

std::uint64_t readUInt64LittleEndian(const Data& data) {
  assert(data.size() >= 8);
  std::uint64_t value = 0;
  // Starts at the last byte, the most significant one here, so that data[0] ends up lowest.
  for (int i = 7; i >= 0; --i) value = value << 8 | data[i];
  return value;
}

Data uint16BigEndianBytes(std::uint16_t value) {
  return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

Data uint64BigEndianBytes(std::uint64_t value) {
  Data bytes(8);
  // Fills from the end, lowest byte first: 0x0102 gives six zero bytes, then 01 and 02.
  for (int i = 7; i >= 0; --i, value >>= 8) bytes[i] = static_cast<std::uint8_t>(value);
  return bytes;
}

}  // namespace obfuscation::BinaryEncoding
