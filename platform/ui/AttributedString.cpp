#include "platform/ui/AttributedString.hpp"

namespace platform {

AttributedString& AttributedString::append(std::string text, std::optional<Font> font,
                                           std::optional<Color> color) {
  runs_.push_back({std::move(text), std::move(font), std::move(color)});
  return *this;
}

std::string AttributedString::string() const {
  std::string s;
  for (const auto& r : runs_) s += r.text;
  return s;
}

bool AttributedString::empty() const {
  for (const auto& r : runs_)
    if (!r.text.empty()) return false;
  return true;
}

}  // namespace platform
