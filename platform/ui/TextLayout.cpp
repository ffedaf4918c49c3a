#include "platform/ui/TextLayout.hpp"

#include <cairo.h>

#include <algorithm>

#include "platform/ui/Appearance.hpp"
#include "platform/ui/PangoShared.hpp"

namespace platform {

namespace {

guint16 channel(double v) { return static_cast<guint16>(v <= 0 ? 0 : v >= 1 ? 65535 : v * 65535 + 0.5); }

// Caller holds the Pango lock.
PangoLayout* makeLayout(const AttributedString& text, const ParagraphStyle& style,
                        std::optional<double> width, const Appearance* appearance) {
  PangoLayout* layout = pango_layout_new(detail::pangoContext());
  std::string all = text.string();
  pango_layout_set_text(layout, all.c_str(), static_cast<int>(all.size()));

  PangoFontDescription* base = detail::newFontDescription(style.font);
  pango_layout_set_font_description(layout, base);
  pango_font_description_free(base);

  PangoAttrList* attrs = pango_attr_list_new();
  guint offset = 0;
  for (const auto& run : text.runs()) {
    guint end = offset + static_cast<guint>(run.text.size());
    if (run.font) {
      PangoFontDescription* d = detail::newFontDescription(*run.font);
      PangoAttribute* a = pango_attr_font_desc_new(d);
      pango_font_description_free(d);
      a->start_index = offset;
      a->end_index = end;
      pango_attr_list_insert(attrs, a);
    }
    if (run.underline || run.link) {
      PangoAttribute* u = pango_attr_underline_new(PANGO_UNDERLINE_SINGLE);
      u->start_index = offset;
      u->end_index = end;
      pango_attr_list_insert(attrs, u);
    }
    std::optional<Color> color = run.color;
    if (!color && run.link) color = Color::systemBlueColor();
    if (color && appearance) {
      RGBA c = color->resolved(*appearance);
      PangoAttribute* fg = pango_attr_foreground_new(channel(c.red), channel(c.green), channel(c.blue));
      fg->start_index = offset;
      fg->end_index = end;
      pango_attr_list_insert(attrs, fg);
      PangoAttribute* alpha = pango_attr_foreground_alpha_new(channel(c.alpha));
      alpha->start_index = offset;
      alpha->end_index = end;
      pango_attr_list_insert(attrs, alpha);
    }
    offset = end;
  }
  pango_layout_set_attributes(layout, attrs);
  pango_attr_list_unref(attrs);

  switch (style.alignment) {
    case TextAlignment::left: pango_layout_set_auto_dir(layout, FALSE); break;
    case TextAlignment::right: pango_layout_set_alignment(layout, PANGO_ALIGN_RIGHT); break;
    case TextAlignment::center: pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER); break;
    case TextAlignment::justified: pango_layout_set_justify(layout, TRUE); break;
    case TextAlignment::natural: break;
  }

  if (width) {
    pango_layout_set_width(layout, static_cast<int>(*width * PANGO_SCALE));
    switch (style.lineBreakMode) {
      case LineBreakMode::byWordWrapping: pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR); break;
      case LineBreakMode::byCharWrapping: pango_layout_set_wrap(layout, PANGO_WRAP_CHAR); break;
      case LineBreakMode::byClipping:
        // Clipped text never wraps; the width only places the alignment.
        pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_NONE);
        break;
      case LineBreakMode::byTruncatingHead: pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_START); break;
      case LineBreakMode::byTruncatingTail: pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END); break;
      case LineBreakMode::byTruncatingMiddle: pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_MIDDLE); break;
    }
    bool wraps = style.lineBreakMode == LineBreakMode::byWordWrapping ||
                 style.lineBreakMode == LineBreakMode::byCharWrapping;
    if (wraps && style.maximumNumberOfLines > 0) {
      pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
      pango_layout_set_height(layout, -style.maximumNumberOfLines);
    }
    if (style.lineBreakMode == LineBreakMode::byClipping) pango_layout_set_width(layout, -1);
  }
  return layout;
}

Size logicalSize(PangoLayout* layout) {
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  return {logical.width / double(PANGO_SCALE), logical.height / double(PANGO_SCALE)};
}

}  // namespace

Size TextLayout::measure(const AttributedString& text, const ParagraphStyle& style,
                         std::optional<double> width) {
  std::lock_guard lock(detail::pangoMutex());
  PangoLayout* layout = makeLayout(text, style, width, nullptr);
  Size s = logicalSize(layout);
  if (text.empty()) s.width = 0;
  g_object_unref(layout);
  return s;
}

Size TextLayout::measure(const std::string& text, const Font& font, std::optional<double> width) {
  ParagraphStyle style;
  style.font = font;
  return measure(AttributedString(text), style, width);
}

void TextLayout::draw(cairo_t* cr, const AttributedString& text, const ParagraphStyle& style,
                      const Rect& rect, const Appearance& appearance) {
  if (text.empty()) return;
  std::lock_guard lock(detail::pangoMutex());
  PangoLayout* layout = makeLayout(text, style, rect.width(), &appearance);

  cairo_save(cr);
  cairo_rectangle(cr, rect.x(), rect.y(), rect.width(), rect.height());
  cairo_clip(cr);
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  bool yUp = m.yy < 0;
  if (yUp) {
    cairo_translate(cr, rect.x(), rect.maxY());
    cairo_scale(cr, 1, -1);
  } else {
    cairo_translate(cr, rect.x(), rect.y());
  }
  if (style.lineBreakMode == LineBreakMode::byClipping) {
    // Unwrapped text: place the alignment by hand.
    double w = logicalSize(layout).width;
    bool rtl = pango_layout_get_direction(layout, 0) == PANGO_DIRECTION_RTL;
    if (style.alignment == TextAlignment::right ||
        (style.alignment == TextAlignment::natural && rtl))
      cairo_translate(cr, rect.width() - w, 0);
    else if (style.alignment == TextAlignment::center)
      cairo_translate(cr, (rect.width() - w) / 2, 0);
  }
  RGBA c = style.color.resolved(appearance);
  cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
  g_object_unref(layout);
}

size_t TextLayout::indexAtPoint(const AttributedString& text, const ParagraphStyle& style, double width, Point p) {
  std::lock_guard lock(detail::pangoMutex());
  PangoLayout* layout = makeLayout(text, style, width, nullptr);
  int index = 0, trailing = 0;
  pango_layout_xy_to_index(layout, static_cast<int>(p.x * PANGO_SCALE), static_cast<int>(p.y * PANGO_SCALE), &index,
                           &trailing);
  // A click past a character's middle puts the caret after it.
  const char* all = pango_layout_get_text(layout);
  const char* at = all + index;
  for (int t = 0; t < trailing && *at; ++t) at = g_utf8_next_char(at);
  size_t result = static_cast<size_t>(at - all);
  g_object_unref(layout);
  return result;
}

Rect TextLayout::caretRect(const AttributedString& text, const ParagraphStyle& style, double width, size_t index) {
  std::lock_guard lock(detail::pangoMutex());
  AttributedString shown = text.empty() ? AttributedString(" ") : text;
  PangoLayout* layout = makeLayout(shown, style, width, nullptr);
  PangoRectangle strong;
  pango_layout_get_cursor_pos(layout, static_cast<int>(std::min(index, text.length())), &strong, nullptr);
  g_object_unref(layout);
  return {strong.x / double(PANGO_SCALE), strong.y / double(PANGO_SCALE), 1, strong.height / double(PANGO_SCALE)};
}

std::string TextLayout::displayedText(const AttributedString& text, const ParagraphStyle& style,
                                      double width) {
  const std::string all = text.string();
  bool ellipsized;
  {
    std::lock_guard lock(detail::pangoMutex());
    PangoLayout* layout = makeLayout(text, style, width, nullptr);
    ellipsized = pango_layout_is_ellipsized(layout);
    g_object_unref(layout);
  }
  if (!ellipsized) return all;
  // Longest prefix, on character boundaries, that fits with the ellipsis after it.
  ParagraphStyle one = style;
  one.lineBreakMode = LineBreakMode::byClipping;
  std::vector<size_t> cuts;
  for (size_t i = 0; i < all.size(); ++i)
    if ((static_cast<unsigned char>(all[i]) & 0xC0) != 0x80) cuts.push_back(i);
  auto prefix = [&](size_t k) { return all.substr(0, k < cuts.size() ? cuts[k] : all.size()); };
  std::string best = "\u2026";
  size_t lo = 0, hi = cuts.size();
  while (lo < hi) {
    size_t mid = (lo + hi + 1) / 2;
    std::string candidate = prefix(mid) + "\u2026";
    if (measure(AttributedString(candidate), one).width <= width) {
      best = candidate;
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return best;
}

}  // namespace platform
