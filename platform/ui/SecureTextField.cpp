#include "platform/ui/SecureTextField.hpp"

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
