#include "platform/ui/Appearance.hpp"

#include <atomic>
#include <mutex>

namespace platform {

namespace {
std::mutex systemMutex;
Appearance systemAppearance;
}  // namespace

std::optional<AppearanceName> Appearance::bestMatch(
    std::initializer_list<AppearanceName> candidates) const {
  for (auto c : candidates)
    if (c == name) return c;
  if (candidates.size() == 0) return std::nullopt;
  return *candidates.begin();
}

Appearance Appearance::system() {
  std::lock_guard lock(systemMutex);
  return systemAppearance;
}

void Appearance::setSystem(Appearance appearance) {
  std::lock_guard lock(systemMutex);
  systemAppearance = appearance;
}

std::string appearanceNameString(AppearanceName name) {
  return name == AppearanceName::darkAqua ? "NSAppearanceNameDarkAqua" : "NSAppearanceNameAqua";
}

}  // namespace platform
