/*
 * Turns attributed text into Pango layouts in order to measure it, draw it, find the character
 * under a point, place a caret and work out what a truncated field shows. Measuring, drawing and
 * the first truncation check go through SharedLayout, which asks a least-recently-used cache, then
 * a looser match, and shapes a new layout only when both miss. Hit-testing, carets and trial
 * truncations build a layout and free it at once. The Pango mutex guards the context, the cache
 * and its counters: the entry points take it, and the helpers in the unnamed namespace expect it
 * to be held.
 */
#include "platform/ui/TextLayout.hpp"

#include <cairo.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <list>
#include <unordered_map>
#include <vector>

#include "platform/ui/Appearance.hpp"
#include "platform/ui/DrawingCaches.hpp"
#include "platform/ui/PangoShared.hpp"

namespace platform {

namespace {

// Clamps to 0..1 and rounds to Pango's 16-bit range: 0.5 gives 32767.5 + 0.5 = 32768.
guint16 channel(double v) { return static_cast<guint16>(v <= 0 ? 0 : v >= 1 ? 65535 : v * 65535 + 0.5); }

// Caller holds the Pango lock.
PangoLayout* makeLayout(const AttributedString& text, const ParagraphStyle& style,
                        std::optional<double> width, const Appearance* appearance) {
  // The caller owns the returned reference and must unref it or hand it to the cache.
  PangoLayout* layout = pango_layout_new(detail::pangoContext());
  std::string all = text.string();
  pango_layout_set_text(layout, all.c_str(), static_cast<int>(all.size()));

  PangoFontDescription* base = detail::newFontDescription(style.font);
  pango_layout_set_font_description(layout, base);
  pango_font_description_free(base);

  // Attributes cover byte ranges, so runs "Hi" and "é!" take 0-2 and 2-5. The list takes ownership
  // of each inserted attribute, and the layout keeps its own reference to the list.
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
    // This choice of colour is repeated in runColor for the cache key; change both together.
    // Without an appearance no colour is attached, which is enough for measuring.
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
    // With automatic direction on, Pango would set a right-to-left paragraph flush right; natural
    // alignment leaves it on for just that reason.
    case TextAlignment::left: pango_layout_set_auto_dir(layout, FALSE); break;
    case TextAlignment::right: pango_layout_set_alignment(layout, PANGO_ALIGN_RIGHT); break;
    case TextAlignment::center: pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER); break;
    case TextAlignment::justified: pango_layout_set_justify(layout, TRUE); break;
    case TextAlignment::natural: break;
  }

  if (width) {
    // Pango counts in units of 1/PANGO_SCALE: with 1024, a width of 100.5 becomes 102912.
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
    // A negative height is a line count per paragraph, so a limit of 2 becomes -2. Pango heeds the
    // height only when ellipsizing is on, hence both calls; a limit of 0 leaves the text free to
    // wrap on.
    if (wraps && style.maximumNumberOfLines > 0) {
      pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
      pango_layout_set_height(layout, -style.maximumNumberOfLines);
    }
    // Takes back the width set above, leaving Pango no box to align in, so draw shifts the text
    // itself.
    if (style.lineBreakMode == LineBreakMode::byClipping) pango_layout_set_width(layout, -1);
  }
  return layout;
}

// Shaping (Pango and HarfBuzz) is most of what a label costs, and views measure and draw the same
// texts over and over. A layout is kept for everything makeLayout reads: the text, each run's
// extent, font, underline and colour as resolved, the paragraph's font, alignment, breaking and
// line limit, and the width. The paragraph's colour is the cairo source, not part of the layout.
using Channels = std::array<guint16, 4>;

// The run's characters are in LayoutKey::text, so its byte count is enough to fix its extent.
// Colours are kept as resolved channels, so one colour that resolves differently in two
// appearances gives two keys.
struct RunKey {
  size_t bytes;
  std::optional<Font> font;
  bool underline;
  std::optional<Channels> color;
  friend bool operator==(const RunKey&, const RunKey&) = default;
};

// Equality decides a hit. Anything more that makeLayout comes to read must be added here and in
// keyFor, or two different layouts would share a slot; leaving it out of the hash costs only
// collisions.
struct LayoutKey {
  std::string text;
  std::vector<RunKey> runs;
  Font font;
  TextAlignment alignment;
  LineBreakMode lineBreakMode;
  int maximumNumberOfLines;
  std::optional<double> width;
  friend bool operator==(const LayoutKey&, const LayoutKey&) = default;
};

// Folds v into h so that the order of the mixed values counts.
template <typename T>
void mix(size_t& h, const T& v) {
  h ^= std::hash<T>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
}

void mixFont(size_t& h, const Font& f) {
  mix(h, f.familyName()), mix(h, f.pointSize()), mix(h, static_cast<int>(f.weight()));
  mix(h, f.isItalic()), mix(h, f.isMonospaced());
}

struct LayoutKeyHash {
  size_t operator()(const LayoutKey& k) const {
    size_t h = std::hash<std::string>{}(k.text);
    for (const RunKey& r : k.runs) {
      mix(h, r.bytes), mix(h, r.underline);
      if (r.font) mixFont(h, *r.font);
      if (r.color)
        for (guint16 c : *r.color) mix(h, c);
    }
    mixFont(h, k.font);
    mix(h, static_cast<int>(k.alignment)), mix(h, static_cast<int>(k.lineBreakMode));
    // A missing width hashes as -1; should a real width collide with it, the key comparison still
    // tells them apart.
    mix(h, k.maximumNumberOfLines), mix(h, k.width.value_or(-1.0));
    return h;
  }
};

// Empty when the run has no colour of its own and is no link, or when there is no appearance to
// resolve it in.
std::optional<Channels> runColor(const TextRun& run, const Appearance* appearance) {
  std::optional<Color> color = run.color;
  if (!color && run.link) color = Color::systemBlueColor();
  if (!color || !appearance) return std::nullopt;
  RGBA c = color->resolved(*appearance);
  return Channels{channel(c.red), channel(c.green), channel(c.blue), channel(c.alpha)};
}

// A link enters the key only through its underline and colour, so texts that differ just in a
// link's target share one layout.
LayoutKey keyFor(const AttributedString& text, const ParagraphStyle& style, std::optional<double> width,
                 const Appearance* appearance) {
  LayoutKey key{text.string(), {}, style.font, style.alignment, style.lineBreakMode,
                style.maximumNumberOfLines, width};
  key.runs.reserve(text.runs().size());
  for (const auto& run : text.runs())
    key.runs.push_back({run.text.size(), run.font, run.underline || run.link.has_value(), runColor(run, appearance)});
  // Clipped text is laid out without a width, whatever width it is given.
  if (style.lineBreakMode == LineBreakMode::byClipping) key.width.reset();
  return key;
}

// Least recently used first out, within the limits DrawingCaches.hpp names.
class LayoutCache {
 public:
  static constexpr size_t maximumEntries = detail::textLayoutCacheEntries;
  static constexpr size_t maximumTextBytes = detail::textLayoutCacheTextBytes;
  static constexpr size_t longestKeptText = detail::textLayoutLongestKeptText;

  ~LayoutCache() { clear(); }

  // Caller holds the Pango lock; the layout stays the cache's.
  PangoLayout* find(const LayoutKey& key) {
    if (!detail::drawingCachesEnabled()) return nullptr;
    // The pointer returned is borrowed: a later keep or clear may free it, so it must not be used
    // past the caller's hold on the lock.
    auto it = slots_.find(key);
    if (it == slots_.end()) return nullptr;
    // Splicing moves the node to the front without invalidating iterators, so the slot's age stays
    // correct.
    order_.splice(order_.begin(), order_, it->second.age);
    return it->second.layout;
  }

  // Takes the layout; false when it is not kept (the caller frees it).
  bool keep(LayoutKey key, PangoLayout* layout) {
    if (!detail::drawingCachesEnabled() || key.text.size() > longestKeptText) return false;
    // Read before the key is moved into the map below; the slot remembers it so that eviction
    // subtracts the same amount.
    const size_t bytes = key.text.size();
    while (!order_.empty() && (slots_.size() >= maximumEntries || textBytes_ + bytes > maximumTextBytes)) evictOldest();
    auto [it, added] = slots_.emplace(std::move(key), Slot{layout, {}, bytes});
    if (!added) return false;
    // The list points at the key inside the map's node, whose address survives rehashing, so the
    // pointer holds until that entry is erased.
    order_.push_front(&it->first);
    it->second.age = order_.begin();
    textBytes_ += bytes;
    return true;
  }

  void clear() {
    for (auto& [key, slot] : slots_) g_object_unref(slot.layout);
    slots_.clear();
    order_.clear();
    textBytes_ = 0;
  }

  size_t size() const { return slots_.size(); }
  size_t textBytes() const { return textBytes_; }

 private:
  using Order = std::list<const LayoutKey*>;
  struct Slot {
    PangoLayout* layout;
    Order::iterator age;
    size_t bytes;
  };

  // Needs a non-empty order_. The entry is looked up while its key still exists, and the list lets
  // go of the pointer before the node is erased.
  void evictOldest() {
    auto it = slots_.find(*order_.back());
    order_.pop_back();
    textBytes_ -= it->second.bytes;
    g_object_unref(it->second.layout);
    slots_.erase(it);
  }

  // Every kept layout has one entry here, holding the cache's reference, and one in order_;
  // textBytes_ is the sum of the slots' bytes. Change the three together.
  std::unordered_map<LayoutKey, Slot, LayoutKeyHash> slots_;
  Order order_;
  size_t textBytes_ = 0;
};

// Counts the layouts SharedLayout had to shape, not those made directly by indexAtPoint, caretRect
// or displayedText's trials.
size_t layoutsMade = 0;  // under the Pango lock

LayoutCache& layoutCache() {
  static LayoutCache* cache = new LayoutCache;  // outlives the static Pango context's users
  return *cache;
}

// A layout for the inputs, from the cache when it holds one. Caller holds the Pango lock and
// releases the result with release().
class SharedLayout {
 public:
  SharedLayout(const AttributedString& text, const ParagraphStyle& style, std::optional<double> width,
               const Appearance* appearance) {
    LayoutKey key = keyFor(text, style, width, appearance);
    layout_ = layoutCache().find(key);
    if (layout_) return;
    // Clipped text and unbounded measures have no width in the key, so the lookup above was
    // already the unbounded one.
    if (key.width && (layout_ = unboundedFitting(key, *key.width))) return;
    layout_ = makeLayout(text, style, width, appearance);
    ++layoutsMade;
    // When the cache refuses the layout, this object owns it and frees it in the destructor.
    owned_ = !layoutCache().keep(std::move(key), layout_);
  }
  // Must run while the lock is still held, so callers declare the lock first.
  ~SharedLayout() {
    if (owned_) g_object_unref(layout_);
  }
  SharedLayout(const SharedLayout&) = delete;
  SharedLayout& operator=(const SharedLayout&) = delete;
  PangoLayout* get() const { return layout_; }

 private:
  // A label is measured without a width, then drawn in one it fits: the layout the measure kept
  // is the one the width would give when its single line fits left-aligned, so it is not shaped
  // again (a menu's first draw would otherwise shape every row in sight a second time).
  static PangoLayout* unboundedFitting(const LayoutKey& key, double width) {
    // Other alignments place the line by the width, which the unbounded layout does not know.
    if (key.alignment != TextAlignment::left && key.alignment != TextAlignment::natural) return nullptr;
    // All but the width must match, run colours included: a text with coloured runs, measured
    // without an appearance, does not serve a later draw.
    LayoutKey unbounded = key;
    unbounded.width.reset();
    PangoLayout* layout = layoutCache().find(unbounded);
    if (!layout || pango_layout_get_line_count(layout) != 1) return nullptr;
    // Natural alignment sets right-to-left text against the right edge, which again needs the
    // width.
    if (key.alignment == TextAlignment::natural && pango_layout_get_direction(layout, 0) != PANGO_DIRECTION_LTR)
      return nullptr;
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    // The line must be strictly narrower: for a width of 100 (102400 units) 102399 passes, while
    // 102400 is laid out afresh with the width.
    if (logical.x != 0 || logical.width >= static_cast<int>(width * PANGO_SCALE)) return nullptr;
    return layout;
  }

  PangoLayout* layout_ = nullptr;
  bool owned_ = false;
};

// Uses the logical extents, which include spaces and full line height, not just the inked pixels.
Size logicalSize(PangoLayout* layout) {
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  return {logical.width / double(PANGO_SCALE), logical.height / double(PANGO_SCALE)};
}

}  // namespace

namespace detail {

// Reads all three figures under one lock, so they belong to the same moment.
TextLayoutCacheUse textLayoutCacheUse() {
  std::lock_guard lock(pangoMutex());
  return {layoutCache().size(), layoutCache().textBytes(), layoutsMade};
}

void clearTextLayoutCache() {
  // Waiting for the lock means no measure or draw still holds a cached layout when it is freed.
  std::lock_guard lock(pangoMutex());
  layoutCache().clear();
}

}  // namespace detail

Size TextLayout::measure(const AttributedString& text, const ParagraphStyle& style,
                         std::optional<double> width) {
  std::lock_guard lock(detail::pangoMutex());
  SharedLayout layout(text, style, width, nullptr);
  Size s = logicalSize(layout.get());
  // Empty text keeps the height of a line but takes no width.
  if (text.empty()) s.width = 0;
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
  SharedLayout shared(text, style, rect.width(), &appearance);
  PangoLayout* layout = shared.get();

  cairo_save(cr);
  cairo_rectangle(cr, rect.x(), rect.y(), rect.width(), rect.height());
  cairo_clip(cr);
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  // A negative yy means y grows upward, while Pango lays out downward. The origin then moves to
  // the top edge and y is flipped: in a rect with y 10 and height 20, layout y 5 lands at 30 - 5 =
  // 25.
  bool yUp = m.yy < 0;
  if (yUp) {
    cairo_translate(cr, rect.x(), rect.maxY());
    cairo_scale(cr, 1, -1);
  } else {
    cairo_translate(cr, rect.x(), rect.y());
  }
  // In a rect 100 wide, text 40 wide moves by 60 for right and 30 for centre. Text 140 wide gives
  // a negative shift, -20 for centre, and the clip cuts both ends.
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
  // Paints the runs that carry no colour attribute; the others override it.
  RGBA c = style.color.resolved(appearance);
  cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
}

size_t TextLayout::indexAtPoint(const AttributedString& text, const ParagraphStyle& style, double width, Point p) {
  std::lock_guard lock(detail::pangoMutex());
  // The point is measured from the layout's top left corner, y downward. The layout is made and
  // freed here, outside the cache.
  PangoLayout* layout = makeLayout(text, style, width, nullptr);
  int index = 0, trailing = 0;
  pango_layout_xy_to_index(layout, static_cast<int>(p.x * PANGO_SCALE), static_cast<int>(p.y * PANGO_SCALE), &index,
                           &trailing);
  // A click past a character's middle puts the caret after it.
  const char* all = pango_layout_get_text(layout);
  const char* at = all + index;
  // trailing counts characters, not bytes: a click on the right half of a leading "é" gives index
  // 0 and trailing 1, so the result is 2. The check on *at stops at the end of the text.
  for (int t = 0; t < trailing && *at; ++t) at = g_utf8_next_char(at);
  size_t result = static_cast<size_t>(at - all);
  g_object_unref(layout);
  return result;
}

Rect TextLayout::caretRect(const AttributedString& text, const ParagraphStyle& style, double width, size_t index) {
  std::lock_guard lock(detail::pangoMutex());
  // Empty text is laid out as a single space to give the caret a line to stand on; the index is
  // still clamped to the real text, so it stays at 0.
  AttributedString shown = text.empty() ? AttributedString(" ") : text;
  PangoLayout* layout = makeLayout(shown, style, width, nullptr);
  PangoRectangle strong;
  pango_layout_get_cursor_pos(layout, static_cast<int>(std::min(index, text.length())), &strong, nullptr);
  g_object_unref(layout);
  // Pango's cursor rectangle has no width, so the caret is given a width of 1.
  return {strong.x / double(PANGO_SCALE), strong.y / double(PANGO_SCALE), 1, strong.height / double(PANGO_SCALE)};
}

std::string TextLayout::displayedText(const AttributedString& text, const ParagraphStyle& style,
                                      double width) {
  const std::string all = text.string();
  bool ellipsized;
  {
    std::lock_guard lock(detail::pangoMutex());
    // The temporary SharedLayout dies at the end of this statement, inside the lock's scope. The
    // lock is then released because fits takes it anew for each candidate.
    ellipsized = pango_layout_is_ellipsized(SharedLayout(text, style, width, nullptr).get());
  }
  if (!ellipsized) return all;
  // Longest prefix, on character boundaries, that fits with the ellipsis after it.
  ParagraphStyle one = style;
  one.lineBreakMode = LineBreakMode::byClipping;
  // Byte offsets where characters start, skipping UTF-8 continuation bytes: "aé" gives 0 and 1, so
  // prefix(1) is "a" and prefix(2) the whole text.
  std::vector<size_t> cuts;
  for (size_t i = 0; i < all.size(); ++i)
    if ((static_cast<unsigned char>(all[i]) & 0xC0) != 0x80) cuts.push_back(i);
  auto prefix = [&](size_t k) { return all.substr(0, k < cuts.size() ? cuts[k] : all.size()); };
  // The prefixes tried are not kept: they would push the texts views draw out of the cache.
  auto fits = [&](const std::string& candidate) {
    std::lock_guard lock(detail::pangoMutex());
    PangoLayout* layout = makeLayout(AttributedString(candidate), one, std::nullopt, nullptr);
    const bool result = logicalSize(layout).width <= width;
    g_object_unref(layout);
    return result;
  };
  // The answer when not even one character fits beside the ellipsis, however narrow the width.
  std::string best = "\u2026";
  size_t lo = 0, hi = cuts.size();
  while (lo < hi) {
    // Rounding up keeps the search moving: with lo 3 and hi 4 it tries 4, where rounding down
    // would try 3 forever. If 6 of 10 characters fit, it tries 5, 8, 6 and 7 and ends at 6.
    size_t mid = (lo + hi + 1) / 2;
    std::string candidate = prefix(mid) + "\u2026";
    if (fits(candidate)) {
      best = candidate;
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return best;
}

}  // namespace platform
