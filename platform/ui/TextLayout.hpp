// Text measurement and drawing through Pango. Layouts are made at 72 dpi with hinting off, so a
// point is a unit and widths do not depend on the scale the text is later drawn at.
#pragma once

#include <optional>
#include <string>

#include "platform/ui/AttributedString.hpp"
#include "platform/ui/Geometry.hpp"

typedef struct _cairo cairo_t;

namespace platform {

struct Appearance;

class TextLayout {
 public:
  // Size of the text laid out in one line (no width limit), or wrapped to `width`.
  static Size measure(const AttributedString& text, const ParagraphStyle& style,
                      std::optional<double> width = std::nullopt);
  static Size measure(const std::string& text, const Font& font,
                      std::optional<double> width = std::nullopt);

  // Draws the text into `rect` of a cairo context whose user space may be y-up or y-down; text
  // always reads upright. Truncation and wrapping follow the style.
  static void draw(cairo_t* cr, const AttributedString& text, const ParagraphStyle& style,
                   const Rect& rect, const Appearance& appearance);

  // For editing, in a layout wrapped to `width` with its origin at the top left and y down: the
  // byte index a point falls on (after a character when past its middle), and the caret's
  // rectangle before a byte index.
  static size_t indexAtPoint(const AttributedString& text, const ParagraphStyle& style, double width, Point p);
  static Rect caretRect(const AttributedString& text, const ParagraphStyle& style, double width, size_t index);

  // The text as it would be shown in `width`, after truncation (for tree dumps and tests).
  static std::string displayedText(const AttributedString& text, const ParagraphStyle& style,
                                   double width);
};

}  // namespace platform
