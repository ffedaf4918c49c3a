// Text made of runs, each with an optional font and colour over the paragraph's defaults.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Color.hpp"
#include "platform/ui/Font.hpp"

namespace platform {

// Raw values as the layout code quotes them.
enum class TextAlignment { left = 0, center = 1, right = 2, justified = 3, natural = 4 };

struct TextRun {
  std::string text;
  std::optional<Font> font;
  std::optional<Color> color;
  // A URL the run opens when clicked; shown underlined in the link colour unless it has a colour.
  std::optional<std::string> link;
  bool underline = false;
  // The alignment of the paragraph the run starts or belongs to; the paragraph's first run
  // decides.
  std::optional<TextAlignment> alignment;
  friend bool operator==(const TextRun&, const TextRun&) = default;
  // Everything but the text.
  bool sameAttributes(const TextRun& o) const {
    return font == o.font && color == o.color && link == o.link && underline == o.underline && alignment == o.alignment;
  }
};

class AttributedString {
 public:
  AttributedString() = default;
  explicit AttributedString(std::string text) { append(std::move(text)); }

  AttributedString& append(std::string text, std::optional<Font> font = std::nullopt,
                           std::optional<Color> color = std::nullopt);
  // Appends a run, joining it to the last one when their attributes are the same.
  AttributedString& append(TextRun run);
  const std::vector<TextRun>& runs() const { return runs_; }
  std::string string() const;
  size_t length() const;  // in bytes of UTF-8
  bool empty() const;

  // Byte ranges [start, end), clamped to the text.
  AttributedString substring(size_t start, size_t end) const;
  // Replaces a range with plain text that takes the attributes of the run it goes into (the
  // run before `start`, or the first one).
  void replaceCharacters(size_t start, size_t end, const std::string& text);
  // The run holding the byte at `index`; null past the end.
  const TextRun* runAt(size_t index) const;

  friend bool operator==(const AttributedString&, const AttributedString&) = default;

 private:
  std::vector<TextRun> runs_;
};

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
