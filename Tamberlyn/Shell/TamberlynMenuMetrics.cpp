/*
 * Keeps the process-wide menu look in an atomic, so threads may read and switch it without a lock,
 * and measures the menu-bar font once.
 */
#include "Tamberlyn/Shell/TamberlynMenuMetrics.hpp"

#include <atomic>

#include "platform/ui/Font.hpp"

namespace tamberlyn {

namespace {
std::atomic<MenuGeneration> generation{MenuGeneration::classic};
}

MenuGeneration menuGeneration() { return generation.load(); }
void setMenuGeneration(MenuGeneration g) { generation.store(g); }

double menuFontSize() {
  static const double size = platform::Font::menuBarFont(0).pointSize();
  return size;
}

}  // namespace tamberlyn
