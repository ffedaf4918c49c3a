// The application's icon in the status area: the aggregate state of all connections as an icon
// of the chosen icon set (animated while any connection is connecting), and the clicks that
// open and close the status menu. The status item's own menu is a placeholder: when the desktop
// tries to open it, it is cancelled and the status menu opens instead. While the status menu is
// open the active rows refresh every second. Main thread only.
//
// Two views make the item: this transparent view over the button takes the clicks, and the
// icon layer under it draws the coloured part of the icon; the button shows the template part.
#pragma once

#include <cstdint>
#include <memory>

#include "Tamberlyn/StatusMenu/TamberlynMenuIconBundle.hpp"
#include "Tamberlyn/StatusMenu/TamberlynMenuStatusItem.hpp"
#include "platform/ui/View.hpp"

namespace platform {
class DispatchTimer;
class Image;
class Menu;
class StatusItem;
}  // namespace platform

namespace tamberlyn {

class TamberlynMenu;

class TamberlynIconLayerView : public platform::View {
 public:
  using platform::View::View;
  std::string className() const override { return "TamberlynIconLayerView"; }

  std::shared_ptr<platform::Image> image;

  void draw(platform::GraphicsContext& context, const platform::Rect& dirtyRect) override;
  std::string dumpAttributes() const override;
};

class TamberlynStatusItem : public platform::View, public TamberlynMenuStatusItem {
 public:
  // Aggregate states.
  static constexpr std::uint8_t connected = 0, connecting = 1, disconnected = 2;
  static constexpr double width = 26;
  // A release this long after the press closes the menu.
  static constexpr double holdToCloseSeconds = 0.3;

  static std::shared_ptr<TamberlynStatusItem> create(std::shared_ptr<TamberlynMenu> menu,
                                                     std::shared_ptr<TamberlynMenuIconBundle> iconBundle);
  ~TamberlynStatusItem() override;
  // The button owns this view and the view the status item: this ends both at the end of a run.
  void removeFromStatusBar();

  std::string className() const override { return "TamberlynStatusItem"; }

  std::shared_ptr<platform::StatusItem> statusItem;
  std::shared_ptr<TamberlynMenu> tamberlynMenu;
  double mouseDownTime = 0;
  bool menuOpenOnMouseDown = false;
  std::shared_ptr<platform::DispatchTimer> updateTimer;
  bool shouldHighlight = false;
  std::shared_ptr<TamberlynMenuIconBundle> iconBundle;
  std::shared_ptr<TamberlynIconLayerView> iconLayer;
  std::shared_ptr<platform::DispatchTimer> iconAnimationTimer;
  std::uint8_t previousConnectionsState = disconnected;
  std::uint8_t connectionsState = disconnected;

  // After the two state fields were set.
  void connectionsStateChanged();
  virtual void updateIcon();
  virtual void updateDarkMode();
  virtual void openMenu();

  // What the menu asks of it.
  std::optional<platform::Rect> statusWindowFrame() const override;
  bool isMouseInside() const override;
  void startUpdateTimer() override;
  void menuDidClose() override;

  // Events.
  void viewDidChangeEffectiveAppearance() override;
  void mouseEntered(const platform::Event& e) override;
  void mouseDown(const platform::Event& e) override;
  void rightMouseDown(const platform::Event& e) override { mouseDown(e); }
  void mouseUp(const platform::Event& e) override;
  void rightMouseUp(const platform::Event& e) override { mouseUp(e); }
  void mouseDragged(const platform::Event& e) override;
  // The desktop is about to open the placeholder menu.
  void menuWillOpen(platform::Menu& menu);

 private:
  explicit TamberlynStatusItem(platform::Rect frame);
  std::weak_ptr<TamberlynStatusItem> weakSelf();
  void advanceAnimation();
  // The active rows, refreshed without retitling, on the tree's active queue.
  static void updateActiveRows();
};

}  // namespace tamberlyn
