#include "platform/ui/Color.hpp"

#include <cstdio>

namespace platform {

Color Color::rgba(double red, double green, double blue, double alpha) {
  Color c;
  c.literal_ = {red, green, blue, alpha};
  return c;
}

Color Color::withAlphaComponent(double alpha) const {
  Color c = *this;
  if (isSemantic())
    c.alphaOverride_ = alpha;
  else
    c.literal_.alpha = alpha;
  return c;
}

namespace {

// Values follow the system palette closely enough that our drawings read the same.
RGBA semanticValue(Color::Semantic s, bool dark, bool contrast) {
  using S = Color::Semantic;
  const double ink = dark ? 1.0 : 0.0;
  switch (s) {
    case S::none: return {0, 0, 0, 0};
    case S::label: return {ink, ink, ink, contrast ? 1.0 : 0.85};
    case S::secondaryLabel: return {ink, ink, ink, contrast ? (dark ? 0.75 : 0.7) : (dark ? 0.55 : 0.5)};
    case S::tertiaryLabel: return {ink, ink, ink, contrast ? 0.5 : (dark ? 0.25 : 0.26)};
    case S::quaternaryLabel: return {ink, ink, ink, contrast ? 0.3 : (dark ? 0.1 : 0.1)};
    case S::disabledControlText: return {ink, ink, ink, contrast ? 0.5 : 0.25};
    case S::selectedMenuItemText: return {1, 1, 1, 1};
    case S::systemOrange:
      if (contrast) return dark ? RGBA{1.0, 0.702, 0.251, 1} : RGBA{0.788, 0.204, 0.0, 1};
      return dark ? RGBA{1.0, 0.624, 0.039, 1} : RGBA{1.0, 0.584, 0.0, 1};
    case S::systemBlue:
    case S::controlAccent:
      if (contrast) return dark ? RGBA{0.251, 0.612, 1.0, 1} : RGBA{0.0, 0.251, 0.867, 1};
      return dark ? RGBA{0.039, 0.518, 1.0, 1} : RGBA{0.0, 0.478, 1.0, 1};
    case S::windowBackground: return dark ? RGBA{0.196, 0.196, 0.196, 1} : RGBA{0.925, 0.925, 0.925, 1};
    case S::controlBackground: return dark ? RGBA{0.118, 0.118, 0.118, 1} : RGBA{1, 1, 1, 1};
    case S::control: return dark ? RGBA{1, 1, 1, 0.25} : RGBA{1, 1, 1, 1};
    case S::text: return dark ? RGBA{1, 1, 1, 1} : RGBA{0, 0, 0, 1};
    case S::textBackground: return dark ? RGBA{0.118, 0.118, 0.118, 1} : RGBA{1, 1, 1, 1};
    case S::separator: return {ink, ink, ink, contrast ? 0.5 : 0.1};
  }
  return {0, 0, 0, 0};
}

const char* semanticName(Color::Semantic s) {
  using S = Color::Semantic;
  switch (s) {
    case S::none: return "";
    case S::label: return "labelColor";
    case S::secondaryLabel: return "secondaryLabelColor";
    case S::tertiaryLabel: return "tertiaryLabelColor";
    case S::quaternaryLabel: return "quaternaryLabelColor";
    case S::disabledControlText: return "disabledControlTextColor";
    case S::selectedMenuItemText: return "selectedMenuItemTextColor";
    case S::systemOrange: return "systemOrangeColor";
    case S::systemBlue: return "systemBlueColor";
    case S::controlAccent: return "controlAccentColor";
    case S::windowBackground: return "windowBackgroundColor";
    case S::controlBackground: return "controlBackgroundColor";
    case S::control: return "controlColor";
    case S::text: return "textColor";
    case S::textBackground: return "textBackgroundColor";
    case S::separator: return "separatorColor";
  }
  return "";
}

}  // namespace

RGBA Color::resolved(const Appearance& appearance) const {
  if (!isSemantic()) return literal_;
  RGBA v = semanticValue(semantic_, appearance.isDark(), appearance.increaseContrast);
  if (alphaOverride_) v.alpha = *alphaOverride_;
  return v;
}

std::string Color::description() const {
  if (isSemantic()) {
    std::string s = semanticName(semantic_);
    if (alphaOverride_) {
      char buf[32];
      std::snprintf(buf, sizeof buf, " alpha %.2f", *alphaOverride_);
      s += buf;
    }
    return s;
  }
  auto byte = [](double v) { return static_cast<unsigned>(v <= 0 ? 0 : v >= 1 ? 255 : v * 255 + 0.5); };
  char buf[16];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x%02x", byte(literal_.red), byte(literal_.green),
                byte(literal_.blue), byte(literal_.alpha));
  return buf;
}

}  // namespace platform
