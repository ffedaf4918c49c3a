// Fonts by role. Families are pinned (DejaVu by default) so that text widths are the same on
// every machine that has the font package; sizes are in points.
#pragma once

#include <string>

namespace platform {

enum class FontWeight { ultraLight, thin, light, regular, medium, semibold, bold, heavy, black };

class Font {
 public:
  Font() = default;
  Font(std::string family, double pointSize, FontWeight weight = FontWeight::regular,
       bool monospaced = false);

  // A size of 0 (or less) means the role's default size.
  static Font systemFont(double size, FontWeight weight = FontWeight::regular);
  static Font boldSystemFont(double size) { return systemFont(size, FontWeight::bold); }
  static Font menuBarFont(double size);
  static Font menuFont(double size);
  static Font monospacedSystemFont(double size, FontWeight weight = FontWeight::regular);
  static Font monospacedDigitSystemFont(double size, FontWeight weight = FontWeight::regular);
  static Font labelFont(double size);

  static double systemFontSize() { return 13; }
  static double smallSystemFontSize() { return 11; }
  static double labelFontSize() { return 10; }
  static double menuFontSize() { return 14; }

  // The families every role maps to. Tests and the live host may repin them.
  static void setFamilies(std::string proportional, std::string monospaced);
  static std::string proportionalFamily();
  static std::string monospacedFamily();

  const std::string& familyName() const { return family_; }
  double pointSize() const { return pointSize_; }
  FontWeight weight() const { return weight_; }
  bool isMonospaced() const { return monospaced_; }
  Font withSize(double size) const;
  bool isItalic() const { return italic_; }
  Font withWeight(FontWeight weight) const;
  Font withItalic(bool italic) const;

  // Metrics from the font itself, in points.
  double ascender() const;
  double descender() const;  // positive distance below the baseline
  double defaultLineHeight() const;

  // "DejaVu Sans Bold 13" and the like, as a Pango description string.
  std::string pangoDescription() const;

  friend bool operator==(const Font&, const Font&) = default;

 private:
  std::string family_ = "DejaVu Sans";
  double pointSize_ = 13;
  FontWeight weight_ = FontWeight::regular;
  bool monospaced_ = false;
  bool italic_ = false;
};

}  // namespace platform
