#include "platform/ui/Font.hpp"

#include <cstdio>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/ui/DrawingCaches.hpp"
#include "platform/ui/PangoShared.hpp"

namespace platform {

namespace detail {

std::mutex& pangoMutex() {
  static std::mutex m;
  return m;
}

PangoContext* pangoContext() {
  static PangoContext* context = [] {
    PangoFontMap* map = pango_cairo_font_map_new();
    pango_cairo_font_map_set_resolution(PANGO_CAIRO_FONT_MAP(map), 72.0);
    PangoContext* ctx = pango_font_map_create_context(map);
    // Unhinted metrics keep advances independent of the drawing scale.
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    pango_cairo_context_set_font_options(ctx, options);
    cairo_font_options_destroy(options);
    pango_context_set_round_glyph_positions(ctx, FALSE);
    return ctx;
  }();
  return context;
}

PangoFontDescription* newFontDescription(const Font& font) {
  PangoFontDescription* d = pango_font_description_new();
  pango_font_description_set_family(d, font.familyName().c_str());
  pango_font_description_set_size(d, static_cast<gint>(font.pointSize() * PANGO_SCALE + 0.5));
  static const PangoWeight weights[] = {PANGO_WEIGHT_ULTRALIGHT, PANGO_WEIGHT_THIN,
                                        PANGO_WEIGHT_LIGHT,      PANGO_WEIGHT_NORMAL,
                                        PANGO_WEIGHT_MEDIUM,     PANGO_WEIGHT_SEMIBOLD,
                                        PANGO_WEIGHT_BOLD,       PANGO_WEIGHT_ULTRABOLD,
                                        PANGO_WEIGHT_HEAVY};
  pango_font_description_set_weight(d, weights[static_cast<int>(font.weight())]);
  if (font.isItalic()) pango_font_description_set_style(d, PANGO_STYLE_ITALIC);
  return d;
}

}  // namespace detail

namespace {
std::mutex familyMutex;
std::string proportional = "DejaVu Sans";
std::string monospaced = "DejaVu Sans Mono";

double orDefault(double size, double fallback) { return size > 0 ? size : fallback; }
}  // namespace

Font::Font(std::string family, double pointSize, FontWeight weight, bool mono)
    : family_(std::move(family)), pointSize_(pointSize), weight_(weight), monospaced_(mono) {}

void Font::setFamilies(std::string p, std::string m) {
  std::lock_guard lock(familyMutex);
  proportional = std::move(p);
  monospaced = std::move(m);
}

std::string Font::proportionalFamily() {
  std::lock_guard lock(familyMutex);
  return proportional;
}

std::string Font::monospacedFamily() {
  std::lock_guard lock(familyMutex);
  return monospaced;
}

Font Font::systemFont(double size, FontWeight weight) {
  return Font(proportionalFamily(), orDefault(size, systemFontSize()), weight);
}
Font Font::menuBarFont(double size) {
  return Font(proportionalFamily(), orDefault(size, menuFontSize()));
}
Font Font::menuFont(double size) { return Font(proportionalFamily(), orDefault(size, menuFontSize())); }
Font Font::labelFont(double size) { return Font(proportionalFamily(), orDefault(size, labelFontSize())); }
Font Font::monospacedSystemFont(double size, FontWeight weight) {
  return Font(monospacedFamily(), orDefault(size, systemFontSize()), weight, true);
}
Font Font::monospacedDigitSystemFont(double size, FontWeight weight) {
  // DejaVu Sans already has tabular digits.
  return Font(proportionalFamily(), orDefault(size, systemFontSize()), weight);
}

Font Font::withSize(double size) const {
  Font f = *this;
  f.pointSize_ = size;
  return f;
}

Font Font::withWeight(FontWeight weight) const {
  Font f = *this;
  f.weight_ = weight;
  return f;
}

Font Font::withItalic(bool italic) const {
  Font f = *this;
  f.italic_ = italic;
  return f;
}

namespace {
struct Metrics {
  double ascent, descent, height;
};

// Pango works a font's metrics out by shaping a sample text, which costs more than laying out a
// short label; rows ask for them on every draw. They depend only on what the description holds.
struct MetricsKey {
  std::string family;
  double pointSize;
  FontWeight weight;
  bool italic;
  friend bool operator==(const MetricsKey&, const MetricsKey&) = default;
};

std::vector<std::pair<MetricsKey, Metrics>>& knownMetrics() {
  static auto* known = new std::vector<std::pair<MetricsKey, Metrics>>;  // a program uses a handful of fonts
  return *known;
}

Metrics metricsOf(const Font& font) {
  auto& known = knownMetrics();
  constexpr size_t limit = 64;
  MetricsKey key{font.familyName(), font.pointSize(), font.weight(), font.isItalic()};
  std::lock_guard lock(detail::pangoMutex());
  if (detail::drawingCachesEnabled())
    for (const auto& [k, m] : known)
      if (k == key) return m;
  PangoFontDescription* d = detail::newFontDescription(font);
  PangoFontMetrics* m = pango_context_get_metrics(detail::pangoContext(), d, nullptr);
  Metrics r{pango_font_metrics_get_ascent(m) / double(PANGO_SCALE),
            pango_font_metrics_get_descent(m) / double(PANGO_SCALE),
            pango_font_metrics_get_height(m) / double(PANGO_SCALE)};
  pango_font_metrics_unref(m);
  pango_font_description_free(d);
  if (!detail::drawingCachesEnabled()) return r;
  if (known.size() >= limit) known.erase(known.begin());
  known.emplace_back(std::move(key), r);
  return r;
}
}  // namespace

void detail::clearFontMetricsCache() {
  std::lock_guard lock(detail::pangoMutex());
  knownMetrics().clear();
}

double Font::ascender() const { return metricsOf(*this).ascent; }
double Font::descender() const { return metricsOf(*this).descent; }
double Font::defaultLineHeight() const {
  Metrics m = metricsOf(*this);
  return std::max(m.height, m.ascent + m.descent);
}

std::string Font::pangoDescription() const {
  PangoFontDescription* d;
  {
    std::lock_guard lock(detail::pangoMutex());
    d = detail::newFontDescription(*this);
  }
  char* s = pango_font_description_to_string(d);
  std::string r = s;
  g_free(s);
  pango_font_description_free(d);
  return r;
}

}  // namespace platform
