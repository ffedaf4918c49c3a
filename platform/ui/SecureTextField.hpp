// A one-line field that shows bullets in place of its text. Its text never leaves it: copy and
// cut are refused, and the input method's composing text is not shown.
#pragma once

#include "platform/ui/TextField.hpp"

namespace platform {

class SecureTextField : public TextField {
 public:
  using TextField::TextField;
  static std::shared_ptr<SecureTextField> create(Rect frame);
  std::string className() const override { return "SecureTextField"; }
  std::string dumpAttributes() const override;
  bool copy() override { return false; }
  bool showsMarkedText() const override { return false; }

 protected:
  AttributedString shownText() const override;
};

}  // namespace platform
