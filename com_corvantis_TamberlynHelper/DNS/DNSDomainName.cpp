#include "com_corvantis_TamberlynHelper/DNS/DNSDomainName.hpp"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

namespace tamberlyn::helper::dns {

namespace {

constexpr std::size_t maximumTextLength = 256;  // with the leading dot
constexpr int maximumPointerDepth = 10;

// UTF-8 with every ill-formed sequence replaced by U+FFFD, one per maximal ill-formed subpart.
std::string repairedUTF8(std::span<const std::uint8_t> bytes) {
  static const char replacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    std::size_t need = 0;
    std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the first continuation byte
    if (lead >= 0xC2 && lead <= 0xDF) need = 1;
    else if (lead == 0xE0) { need = 2; low = 0xA0; }
    else if (lead >= 0xE1 && lead <= 0xEC) need = 2;
    else if (lead == 0xED) { need = 2; high = 0x9F; }
    else if (lead >= 0xEE && lead <= 0xEF) need = 2;
    else if (lead == 0xF0) { need = 3; low = 0x90; }
    else if (lead >= 0xF1 && lead <= 0xF3) need = 3;
    else if (lead == 0xF4) { need = 3; high = 0x8F; }
    if (need == 0) {
      out += replacement;
      ++i;
      continue;
    }
    std::size_t taken = 1;
    bool complete = true;
    for (std::size_t k = 0; k < need; ++k) {
      std::size_t at = i + 1 + k;
      std::uint8_t lo = k == 0 ? low : 0x80, hi = k == 0 ? high : 0xBF;
      if (at >= bytes.size() || bytes[at] < lo || bytes[at] > hi) {
        complete = false;
        break;
      }
      ++taken;
    }
    if (complete) out.append(reinterpret_cast<const char*>(bytes.data() + i), taken);
    else out += replacement;
    i += taken;
  }
  return out;
}

// Characters as a reader sees them (extended grapheme clusters), not bytes.
std::size_t characterCount(const std::string& text) {
  bool ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return text.size();
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> iterator(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
  if (U_FAILURE(status) || !iterator) return static_cast<std::size_t>(unicode.countChar32());
  iterator->setText(unicode);
  std::size_t count = 0;
  iterator->first();
  while (iterator->next() != icu::BreakIterator::DONE) ++count;
  return count;
}

}  // namespace

std::optional<std::string> readDomainName(DNSMessageBuffer& buffer, int depth) {
  std::string text;
  while (true) {
    auto length = buffer.readUInt8();
    if (!length) return std::nullopt;
    if (*length == 0) break;
    if (*length >= 0xC0) {
      auto second = buffer.readUInt8();
      if (!second) return std::nullopt;
      if (depth + 1 > maximumPointerDepth) return std::nullopt;
      std::size_t offset = (static_cast<std::size_t>(*length & 0x3F) << 8) | *second;
      std::size_t after = buffer.readerIndex();
      // Only backwards: with the depth limit this bounds every chain.
      if (offset >= after - 2) return std::nullopt;
      buffer.moveReaderIndex(offset);
      auto target = readDomainName(buffer, depth + 1);
      if (!target) return std::nullopt;
      text += ".";
      text += *target;
      buffer.moveReaderIndex(after);
      break;
    }
    auto label = buffer.readBytes(*length);
    if (!label) return std::nullopt;
    text += ".";
    text += repairedUTF8(*label);
    // Bytes are never fewer than characters, so short texts need no counting.
    if (text.size() > maximumTextLength && characterCount(text) > maximumTextLength) return std::nullopt;
  }
  if (!text.empty()) text.erase(0, 1);
  return text;
}

}  // namespace tamberlyn::helper::dns
