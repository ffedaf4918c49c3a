// The menu's own window and the views around its rows: the borderless non-activating panel,
// the masked scroll view, the rounded border and the two scroll indicators. Main thread only.
#pragma once

#include <array>
#include <memory>

#include "platform/ui/Color.hpp"
#include "platform/ui/ImageView.hpp"
#include "platform/ui/ScrollView.hpp"
#include "platform/ui/TrackingArea.hpp"
#include "platform/ui/View.hpp"
#include "platform/ui/ViewSnapshot.hpp"
#include "platform/ui/Window.hpp"

namespace tamberlyn {

class TamberlynMenu;

class TamberlynMenuWindow : public platform::Panel {
 public:
  std::weak_ptr<TamberlynMenu> tamberlynMenu;
  // While set, key presses are not handled by the menu.
  bool ignoresKeyboard = false;

  // A click never lets a parent menu cover its submenu.
  void orderParentMenuWindowsBelow();
  void orderOpenSubmenuWindowAbove();
  // This panel and every ancestor menu's panel up to the top menu.
  bool ignoresMouseEventsInChain() const { return ignoresMouseEvents(); }
  void setIgnoresMouseEventsInChain(bool ignores);

  bool canBecomeKeyWindow() const override { return true; }
  void sendEvent(const platform::Event& event) override;

 private:
  friend class TamberlynMenu;
  TamberlynMenuWindow(platform::Rect contentRect, unsigned styleMask) : Panel(contentRect, styleMask, true) {}
};

// Its document view is always the menu.
class TamberlynMenuScrollView : public platform::ScrollView {
 public:
  explicit TamberlynMenuScrollView(platform::Rect frame);
  std::string className() const override { return "TamberlynMenuScrollView"; }

  // Rows are never drawn under a showing indicator's band.
  void updateContentMask();
  // Clamped to the document; a real move clears the menu's selection.
  void scrollTo(double y, bool immediate);

  void scrollWheel(const platform::Event& e) override;
  std::string dumpAttributes() const override;

 private:
  TamberlynMenu* menu() const;
};

// The rounded outline drawn over the classic look's background.
struct MenuBorderLayer {
  platform::Rect frame;
  double cornerRadius = 0;
  double lineWidth = 1;
  platform::Color strokeColor = platform::Color::clearColor();
};

class TamberlynMenuWindowBorderView : public platform::View {
 public:
  explicit TamberlynMenuWindowBorderView(platform::Rect frame);
  std::string className() const override { return "TamberlynMenuWindowBorderView"; }

  MenuBorderLayer borderLayer;
  void updateBorderAppearance();

  void viewDidChangeEffectiveAppearance() override { updateBorderAppearance(); }
  // Only drawn over the rows: clicks, drags and the wheel reach what lies below.
  platform::View* hitTest(platform::Point) override { return nullptr; }
  void draw(platform::GraphicsContext& context, const platform::Rect& dirtyRect) override;
  std::string dumpAttributes() const override;

 protected:
  void frameDidChange(platform::Size oldSize) override;

 private:
  // A tall panel's border is drawn in four bands along its edges; each keeps its pixels as a
  // row does, for the outline they were drawn with.
  std::array<platform::detail::ViewSnapshot, 4> keptBands_;
  std::array<MenuBorderLayer, 4> keptFor_;
};

enum class IndicatorLocation { top, bottom };

// The band at the top or bottom edge that shows an arrow while there is more to scroll.
class TamberlynMenuScrollIndicator : public platform::View {
 public:
  // Shown, the band is this much taller and its rows' mask this much shorter.
  static constexpr double band = 17;

  TamberlynMenuScrollIndicator(IndicatorLocation location, double width, double height);
  std::string className() const override { return "TamberlynMenuScrollIndicator"; }

  IndicatorLocation location;
  bool scrollingAvailable = false;
  std::shared_ptr<platform::ImageView> arrowView;
  std::shared_ptr<platform::TrackingArea> trackingArea;
  bool isActive = false;

  // Both do nothing when already in that state.
  void showScrolling(TamberlynMenuScrollView& scrollView);
  void hideScrolling(TamberlynMenuScrollView& scrollView);
  void updateAppearance();

  void mouseEntered(const platform::Event&) override { isActive = true; }
  void mouseExited(const platform::Event&) override { isActive = false; }
  void viewDidChangeEffectiveAppearance() override { updateAppearance(); }
  std::string dumpAttributes() const override;
};

}  // namespace tamberlyn
