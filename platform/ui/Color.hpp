// Colours: literal RGBA values and semantic colours that resolve against an appearance at draw
// time, so a view drawn in dark mode picks the dark variant without being rebuilt.
#pragma once

#include <optional>
#include <string>

#include "platform/ui/Appearance.hpp"

namespace platform {

struct RGBA {
  double red = 0, green = 0, blue = 0, alpha = 1;
  friend bool operator==(const RGBA&, const RGBA&) = default;
};

class Color {
 public:
  enum class Semantic {
    none,
    label,
    secondaryLabel,
    tertiaryLabel,
    quaternaryLabel,
    disabledControlText,
    selectedMenuItemText,
    systemOrange,
    systemBlue,
    controlAccent,
    windowBackground,
    controlBackground,
    control,
    text,
    textBackground,
    separator,
  };

  Color() = default;  // clear
  static Color rgba(double red, double green, double blue, double alpha = 1.0);
  static Color white(double white, double alpha = 1.0) { return rgba(white, white, white, alpha); }

  static Color clearColor() { return rgba(0, 0, 0, 0); }
  static Color whiteColor() { return rgba(1, 1, 1, 1); }
  static Color blackColor() { return rgba(0, 0, 0, 1); }
  // AppKit's dark grey: white one third.
  static Color darkGrayColor() { return white(1.0 / 3.0); }
  static Color labelColor() { return Color(Semantic::label); }
  static Color secondaryLabelColor() { return Color(Semantic::secondaryLabel); }
  static Color tertiaryLabelColor() { return Color(Semantic::tertiaryLabel); }
  static Color quaternaryLabelColor() { return Color(Semantic::quaternaryLabel); }
  static Color disabledControlTextColor() { return Color(Semantic::disabledControlText); }
  static Color selectedMenuItemTextColor() { return Color(Semantic::selectedMenuItemText); }
  static Color systemOrangeColor() { return Color(Semantic::systemOrange); }
  static Color systemBlueColor() { return Color(Semantic::systemBlue); }
  static Color controlAccentColor() { return Color(Semantic::controlAccent); }
  static Color windowBackgroundColor() { return Color(Semantic::windowBackground); }
  static Color controlBackgroundColor() { return Color(Semantic::controlBackground); }
  static Color controlColor() { return Color(Semantic::control); }
  static Color textColor() { return Color(Semantic::text); }
  static Color textBackgroundColor() { return Color(Semantic::textBackground); }
  static Color separatorColor() { return Color(Semantic::separator); }

  // The same colour with its alpha replaced (a semantic colour stays semantic).
  Color withAlphaComponent(double alpha) const;

  RGBA resolved(const Appearance& appearance) const;
  bool isSemantic() const { return semantic_ != Semantic::none; }
  Semantic semantic() const { return semantic_; }

  // "#rrggbbaa" of the light resolution, or the semantic name, for tree dumps.
  std::string description() const;

  friend bool operator==(const Color&, const Color&) = default;

 private:
  explicit Color(Semantic s) : semantic_(s) {}
  Semantic semantic_ = Semantic::none;
  RGBA literal_{0, 0, 0, 0};
  std::optional<double> alphaOverride_;
};

}  // namespace platform
