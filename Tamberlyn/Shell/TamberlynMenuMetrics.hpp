// The status menu's measures. The menu has two looks, the classic one and the newer "glass" one;
// every measure that differs is kept for both, side by side, and one process-wide switch picks.
#pragma once

namespace tamberlyn {

enum class MenuGeneration { classic, glass };

// The look in use; classic unless set (tests and the live host choose).
MenuGeneration menuGeneration();
void setMenuGeneration(MenuGeneration generation);
inline bool isGlassMenu() { return menuGeneration() == MenuGeneration::glass; }

struct MenuRowMetrics {
  double rowHeightExtra;      // standard row height = menu font size + this
  double horizontalInset;     // h
  double titleStart;          // t
  double titleWidthReduction; // title width = row width - this
  double maskCornerRadius;    // the rounded highlight
  double connectionRowPad;    // right-hand pad of the connection rows
};

inline constexpr MenuRowMetrics classicMenuRowMetrics{9, 14, 12, 28, 4, 14};
inline constexpr MenuRowMetrics glassMenuRowMetrics{11, 16, 14, 32, 7, 16};

inline const MenuRowMetrics& menuRowMetrics() {
  return isGlassMenu() ? glassMenuRowMetrics : classicMenuRowMetrics;
}

// The point size of the menu-bar font, read once and kept.
double menuFontSize();
inline double standardRowHeight() { return menuFontSize() + menuRowMetrics().rowHeightExtra; }

}  // namespace tamberlyn
