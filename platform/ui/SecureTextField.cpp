#include "platform/ui/SecureTextField.hpp"

#include <algorithm>

namespace platform {

std::shared_ptr<SecureTextField> SecureTextField::create(Rect frame) {
  auto f = std::make_shared<SecureTextField>(frame);
  f->setEditable(true);
  f->setSelectable(true);
  f->setBezeled(true);
  f->setDrawsBackground(true);
  f->setUsesSingleLineMode(true);
  f->setLineBreakMode(LineBreakMode::byClipping);
  return f;
}

AttributedString SecureTextField::shownText() const {
  std::string s = stringValue(), bullets;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) bullets += "\u2022";
  return AttributedString(bullets);
}

namespace {
constexpr size_t kBulletBytes = 3;  // U+2022 in UTF-8
}

size_t SecureTextField::shownOffset(size_t textOffset) const {
  const std::string s = stringValue();
  size_t count = 0;
  for (size_t i = 0; i < std::min(textOffset, s.size()); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++count;
  return count * kBulletBytes;
}

size_t SecureTextField::textOffset(size_t shownOffset) const {
  const std::string s = stringValue();
  size_t characters = shownOffset / kBulletBytes, i = 0;
  for (; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && characters-- == 0) break;
  return i;
}

std::string SecureTextField::dumpAttributes() const {
  // The secret never appears in a dump; its length does, for assertions.
  std::string s = stringValue();
  size_t count = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++count;
  return " secure length=" + std::to_string(count) + (isEditable() ? " editable" : "") +
         (isEnabled() ? "" : " disabled");
}

}  // namespace platform
