// Light and dark looks. A view takes the appearance set on it or inherits its superview's; at the
// root it takes the system appearance, which the host sets (tests set it directly).
#pragma once

#include <initializer_list>
#include <optional>
#include <string>

namespace platform {

enum class AppearanceName { aqua, darkAqua };

struct Appearance {
  AppearanceName name = AppearanceName::aqua;
  // The system's "increase contrast" accessibility option, carried with the look so that
  // colours resolve in one step.
  bool increaseContrast = false;

  static Appearance aqua() { return {AppearanceName::aqua, false}; }
  static Appearance darkAqua() { return {AppearanceName::darkAqua, false}; }

  bool isDark() const { return name == AppearanceName::darkAqua; }
  // The candidate that fits best: the exact name if listed, otherwise the first candidate.
  std::optional<AppearanceName> bestMatch(std::initializer_list<AppearanceName> candidates) const;

  static Appearance system();
  static void setSystem(Appearance appearance);

  friend bool operator==(const Appearance&, const Appearance&) = default;
};

std::string appearanceNameString(AppearanceName name);

}  // namespace platform
