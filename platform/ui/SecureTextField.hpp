// A one-line field that shows bullets in place of its text.
#pragma once

#include "platform/ui/TextField.hpp"

namespace platform {

class SecureTextField : public TextField {
 public:
  using TextField::TextField;
  static std::shared_ptr<SecureTextField> create(Rect frame);
  std::string className() const override { return "SecureTextField"; }
  std::string dumpAttributes() const override;

 protected:
  AttributedString shownText() const override;
};

}  // namespace platform
