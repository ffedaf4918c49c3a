// The application's item in the desktop's status area. Its button shows a template image (drawn
// in the label colour), can be drawn highlighted, and hosts our own subviews on top. The button
// lives in a small borderless window at the item's place on screen, so that views inside it can
// ask for their window's frame and the pointer as anywhere else. Main thread only.
#pragma once

#include <memory>
#include <vector>

#include "platform/ui/Button.hpp"
#include "platform/ui/Window.hpp"

namespace platform {

class Menu;
class StatusItem;

class StatusBarButton : public Button {
 public:
  using Button::Button;
  std::string className() const override { return "StatusBarButton"; }
  // Drawn with the selected-content look while the item's menu is open.
  void highlight(bool on);
  bool isHighlightedLook() const { return highlightedLook_; }
  void draw(GraphicsContext& context, const Rect& dirtyRect) override;
  std::string dumpAttributes() const override;

 private:
  bool highlightedLook_ = false;
};

// The window the button sits in; a live host shows it in its tray or strip.
class StatusItemWindow : public Panel {
 public:
  StatusItemWindow(Rect frame, StatusItem& item);
  StatusItem& statusItem() const { return item_; }
  bool canBecomeKeyWindow() const override { return false; }

 private:
  StatusItem& item_;
};

class StatusItem {
 public:
  static constexpr double variableLength = -1;
  static constexpr double squareLength = -2;

  ~StatusItem();
  StatusItem(const StatusItem&) = delete;
  StatusItem& operator=(const StatusItem&) = delete;

  double length() const { return length_; }
  void setLength(double length);
  const std::shared_ptr<StatusBarButton>& button() const { return button_; }
  const std::shared_ptr<StatusItemWindow>& window() const { return window_; }

  // A menu the desktop may try to open; its delegate hears of it first.
  const std::shared_ptr<Menu>& menu() const { return menu_; }
  void setMenu(std::shared_ptr<Menu> menu) { menu_ = std::move(menu); }
  bool isVisible() const { return visible_; }
  void setVisible(bool v);
  // Raw value as the layout code quotes it; 4 removes the application when the user removes
  // the item.
  int behavior() const { return behavior_; }
  void setBehavior(int b) { behavior_ = b; }
  const std::string& toolTip() const { return toolTip_; }
  void setToolTip(std::string t);
  // A name from the desktop's icon theme that a tray may show in its own colours instead of the
  // button's picture; empty for none.
  const std::string& iconName() const { return iconName_; }
  void setIconName(std::string name);

  // Hosts: the item changed its looks (image, highlight, subviews).
  void changed();

 private:
  friend class StatusBar;
  explicit StatusItem(double length);

  double length_;
  std::shared_ptr<StatusBarButton> button_;
  std::shared_ptr<StatusItemWindow> window_;
  std::shared_ptr<Menu> menu_;
  bool visible_ = true;
  int behavior_ = 0;
  std::string toolTip_;
  std::string iconName_;
};

class StatusBar {
 public:
  static StatusBar& system();
  // The height of the status area, points.
  double thickness() const { return 22; }
  std::shared_ptr<StatusItem> statusItemWithLength(double length);
  void removeStatusItem(StatusItem& item);
  std::vector<StatusItem*> items() const { return items_; }

 private:
  StatusBar() = default;
  std::vector<StatusItem*> items_;
};

}  // namespace platform
