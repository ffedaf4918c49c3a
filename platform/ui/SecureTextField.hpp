// A one-line field that shows bullets in place of its text. Its text never leaves it: copy and
// cut are refused, the input method's composing text is not shown and no undo history is kept.
// Words are not told apart: Control with the arrows goes to the ends, a double click selects all.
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
  bool movesByWords() const override { return false; }
  bool keepsUndoHistory() const override { return false; }
  size_t shownOffset(size_t textOffset) const override;
  size_t textOffset(size_t shownOffset) const override;
};

}  // namespace platform
