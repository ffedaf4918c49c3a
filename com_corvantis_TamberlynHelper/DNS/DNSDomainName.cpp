#include "com_corvantis_TamberlynHelper/DNS/DNSDomainName.hpp"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include "platform/foundation/UTF8.hpp"

namespace tamberlyn::helper::dns {

namespace {

constexpr std::size_t maximumTextLength = 256;  // with the leading dot
constexpr int maximumPointerDepth = 10;

// UTF-8 with every ill-formed sequence replaced by U+FFFD, one per maximal ill-formed subpart.
std::string repairedUTF8(std::span<const std::uint8_t> bytes) {
  return *platform::decodeUTF8({reinterpret_cast<const char*>(bytes.data()), bytes.size()},
                               platform::UTF8Malformed::replaceEachSubpart);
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
