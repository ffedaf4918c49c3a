// What a row needs of the menu that holds it (and of the submenu it opens). The menu
// implements it; rows reach their menu only through it, so that they can be tested alone.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/ui/Geometry.hpp"

namespace tamberlyn {

class TamberlynMenuItem;

class TamberlynMenuRowOwner {
 public:
  virtual ~TamberlynMenuRowOwner() = default;

  // Rows and layout.
  virtual std::size_t menuItemCount() const = 0;
  virtual bool menuVisible() const = 0;
  // After a row changed its visibility, height or minimum width.
  virtual void updateLayout(TamberlynMenuItem& item) = 0;
  // After a row received a system-symbol icon.
  virtual void alignSymbolIconWidths() = 0;

  // The selection chain.
  virtual std::shared_ptr<TamberlynMenuItem> selectedItem() const = 0;
  virtual void setSelectedItem(std::shared_ptr<TamberlynMenuItem> item) = 0;
  virtual std::shared_ptr<TamberlynMenuRowOwner> openSubMenu() const = 0;
  virtual void setOpenSubMenu(std::shared_ptr<TamberlynMenuRowOwner> menu) = 0;
  // The row this menu was opened from; null for the top menu and while closed.
  virtual std::shared_ptr<TamberlynMenuItem> parentMenuItem() const = 0;
  virtual bool mouseIsInsideOpenSubmenu() const = 0;
  // Either scroll indicator has the pointer on it.
  virtual bool scrollIndicatorIsActive() const = 0;

  // Opening (rows open submenus with themselves as parent row; the point is then not used)
  // and closing (with `all`, every ancestor too).
  virtual void show(platform::Point at, std::shared_ptr<TamberlynMenuItem> parentItem) = 0;
  virtual void close(bool all) = 0;

  // The panel's input switches, for the whole chain of panels up to the top menu.
  virtual void setIgnoresMouseEventsInChain(bool ignores) = 0;
  virtual void setIgnoresKeyboard(bool ignores) = 0;
};

}  // namespace tamberlyn
