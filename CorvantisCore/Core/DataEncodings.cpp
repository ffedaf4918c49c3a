#include "CorvantisCore/Core/DataEncodings.hpp"

#include <algorithm>
#include <array>

#include "CorvantisCore/Core/internal/Utf8Text.hpp"
#include "platform/foundation/Base64.hpp"

namespace corvantis {

namespace {

constexpr std::string_view kHexAlphabet = "0123456789ABCDEF";
constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::uint8_t kInvalid = 255;

constexpr std::array<std::uint8_t, 256> makeBase32Table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  for (int i = 0; i < 26; ++i) {
    table['A' + i] = static_cast<std::uint8_t>(i);
    table['a' + i] = static_cast<std::uint8_t>(i);
  }
  for (int i = 0; i < 6; ++i) table['2' + i] = static_cast<std::uint8_t>(26 + i);
  return table;
}
constexpr auto kBase32Table = makeBase32Table();

}  // namespace

std::string hexString(const Data& data) {
  std::string text;
  text.reserve(data.size() * 2);
  for (std::uint8_t byte : data) {
    text += kHexAlphabet[byte >> 4];
    text += kHexAlphabet[byte & 0x0F];
  }
  return text;
}

std::optional<std::string> utf8String(const Data& data) {
  std::string text(data.begin(), data.end());
  if (!internal::isValidUtf8(text)) return std::nullopt;
  return text;
}

std::string base32EncodedString(const Data& data) {
  std::string text;
  text.reserve((data.size() + 4) / 5 * 8);
  for (std::size_t i = 0; i < data.size(); i += 5) {
    const std::size_t groupLength = std::min<std::size_t>(5, data.size() - i);
    std::uint64_t group = 0;
    for (std::size_t j = 0; j < 5; ++j) {
      group = (group << 8) | (j < groupLength ? data[i + j] : 0);
    }
    static constexpr std::size_t kCharacters[] = {0, 2, 4, 5, 7, 8};
    const std::size_t characters = kCharacters[groupLength];
    for (std::size_t k = 0; k < 8; ++k) {
      text += k < characters ? kBase32Alphabet[(group >> (35 - 5 * k)) & 0x1F] : '=';
    }
  }
  return text;
}

std::optional<Data> fromBase32Encoded(std::string_view text) {
  if (text.empty()) return Data{};
  // Any byte outside ASCII belongs to a scalar that is not a Base32 character.
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  }
  std::size_t padding = 0;
  if (text.ends_with("======")) {
    padding = 6;
  } else if (text.ends_with("====")) {
    padding = 4;
  } else if (text.ends_with("===")) {
    padding = 3;
  } else if (text.ends_with("=")) {
    padding = 1;
  }
  const std::size_t dataLength = text.size() - padding;
  for (std::size_t i = 0; i < dataLength; ++i) {
    if (kBase32Table[static_cast<unsigned char>(text[i])] == kInvalid) return std::nullopt;
  }
  static constexpr int kBytesForRemainder[] = {0, -1, 1, -1, 2, 3, -1, 4};
  const int restBytes = kBytesForRemainder[dataLength % 8];
  if (restBytes < 0) return std::nullopt;

  Data data;
  data.reserve(dataLength / 8 * 5 + static_cast<std::size_t>(restBytes));
  std::uint32_t bits = 0;
  int bitCount = 0;
  for (std::size_t i = 0; i < dataLength; ++i) {
    bits = (bits << 5) | kBase32Table[static_cast<unsigned char>(text[i])];
    bitCount += 5;
    if (bitCount >= 8) {
      bitCount -= 8;
      data.push_back(static_cast<std::uint8_t>(bits >> bitCount));
      bits &= (1u << bitCount) - 1;
    }
  }
  // Leftover low bits of the last character are dropped, whatever they hold.
  return data;
}

std::string base64URLSafeEncodedString(const Data& data) { return platform::base64URLSafeEncode(data); }

std::optional<Data> fromBase64URLSafeEncoded(std::string_view text) { return platform::base64URLSafeDecode(text); }

std::string base64EncodedStringWithSeparateLines(const Data& data, std::int64_t lineLength,
                                                 std::string_view separator) {
  if (lineLength < 1) return {};
  const std::string text = platform::base64Encode(data);
  const auto step = static_cast<std::size_t>(lineLength);
  std::string result;
  result.reserve(text.size() + (text.size() / step + 1) * separator.size());
  for (std::size_t i = 0; i < text.size(); i += step) {
    if (i > 0) result += separator;
    result.append(text, i, step);
  }
  return result;
}

const CharacterSet& hexCharacterSet() {
  static const CharacterSet set = CharacterSet::fromCharactersIn(kHexAlphabet);
  return set;
}

const CharacterSet& base32CharacterSet() {
  static const CharacterSet set = CharacterSet::fromCharactersIn(kBase32Alphabet);
  return set;
}

}  // namespace corvantis
