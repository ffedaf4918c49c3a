// Text made of runs, each with an optional font and colour over the paragraph's defaults.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Color.hpp"
#include "platform/ui/Font.hpp"

namespace platform {

struct TextRun {
  std::string text;
  std::optional<Font> font;
  std::optional<Color> color;
  friend bool operator==(const TextRun&, const TextRun&) = default;
};

class AttributedString {
 public:
  AttributedString() = default;
  explicit AttributedString(std::string text) { append(std::move(text)); }

  AttributedString& append(std::string text, std::optional<Font> font = std::nullopt,
                           std::optional<Color> color = std::nullopt);
  const std::vector<TextRun>& runs() const { return runs_; }
  std::string string() const;
  bool empty() const;

  friend bool operator==(const AttributedString&, const AttributedString&) = default;

 private:
  std::vector<TextRun> runs_;
};

// Raw values as the Parts quote them.
enum class TextAlignment { left = 0, center = 1, right = 2, justified = 3, natural = 4 };

enum class LineBreakMode {
  byWordWrapping = 0,
  byCharWrapping = 1,
  byClipping = 2,
  byTruncatingHead = 3,
  byTruncatingTail = 4,
  byTruncatingMiddle = 5,
};

struct ParagraphStyle {
  Font font;  // the default for runs without a font
  Color color = Color::labelColor();
  TextAlignment alignment = TextAlignment::natural;
  LineBreakMode lineBreakMode = LineBreakMode::byWordWrapping;
  int maximumNumberOfLines = 0;  // 0 is no limit
};

}  // namespace platform
