// A row of the status menu and its submenus: optional icon, title, optional submenu arrow,
// selection highlight and the callback run when the row is chosen; and the thin separator
// between groups of rows. Main thread only.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "Tamberlyn/Shell/MenuRowViews.hpp"
#include "Tamberlyn/StatusMenu/TamberlynMenuArrow.hpp"
#include "Tamberlyn/StatusMenu/TamberlynMenuRowOwner.hpp"
#include "platform/ui/Box.hpp"
#include "platform/ui/Image.hpp"
#include "platform/ui/TextField.hpp"
#include "platform/ui/View.hpp"

namespace platform {
class DispatchTimer;
}

namespace tamberlyn {

class TamberlynMenuItem : public platform::View, public MenuRowColoring {
 public:
  using Action = std::function<void(TamberlynMenuItem&)>;

  // The highlight's blink when a row is chosen: off at once, on after one period, the menus
  // close after two, and the action runs this long after they close (or at the choice, below).
  static constexpr std::chrono::milliseconds blinkPeriod{80};
  static constexpr std::chrono::milliseconds actionDelay{200};
  static constexpr std::chrono::milliseconds submenuDelay{200};

  static std::shared_ptr<TamberlynMenuItem> create(const std::string& title, std::shared_ptr<platform::Image> image,
                                                   Action action);
  ~TamberlynMenuItem() override;

  std::string className() const override { return "TamberlynMenuItem"; }

  double verticalPaddingTop = 2;
  double verticalPaddingBottom = 2;
  // The row's views. A row may make them when first needed (View::deferSubviews): reading them
  // makes them.
  const std::shared_ptr<platform::TextField>& titleField() const { return made(titleField_); }
  const std::shared_ptr<TamberlynMenuItemIcon>& iconView() const { return made(iconView_); }
  const std::shared_ptr<TamberlynMenuHighlightView>& highlightView() const { return made(highlightView_); }
  std::shared_ptr<TamberlynMenuArrow> subMenuView;
  std::weak_ptr<TamberlynMenuRowOwner> superMenu;
  Action action;
  int selectionAnimateStep = 0;
  std::any representedObject;
  bool shouldHighlight = false;
  // The action runs at the choice and the blink plays beside it, for rows whose action the user
  // waits on (a connection's); other rows act once the menus have closed.
  bool actsAtChoice = false;

  // The row is being chosen (its blink runs).
  bool isAnimatingSelection() const { return static_cast<bool>(selectionAnimateTimer_); }

  // Icons. A symbol that does not exist changes nothing.
  void setIcon(const std::string& systemSymbolName, const std::string& accessibilityDescription = {});
  void setIcon(std::shared_ptr<platform::Image> image, std::shared_ptr<platform::Image> darkImage, bool isSymbol);

  bool isSelected() const { return isSelected_; }
  bool isEnabled() const { return isEnabled_; }
  void setEnabled(bool enabled);
  bool isVisible() const { return isVisible_; }
  // Whoever changes it asks the menu to lay out again.
  void setVisible(bool visible) { isVisible_ = visible; }
  const std::shared_ptr<TamberlynMenuRowOwner>& subMenu() const { return subMenu_; }
  void setSubMenu(std::shared_ptr<TamberlynMenuRowOwner> menu);

  void setHighlightMode(bool forOpenSubmenu);
  void setSelected(bool selected, bool openSubmenu);
  virtual double minimumWidth() const { return minimumWidth_; }
  virtual void updateMinimumWidth();
  // Chooses the row: the blink, the menus close, then the action.
  void activate();
  void showHighlight();
  void hideHighlight(bool clearSelection);
  void updateColors() override;

  void viewDidChangeEffectiveAppearance() override { updateColors(); }
  std::string dumpAttributes() const override;

 protected:
  TamberlynMenuItem();
  // The initialiser's steps; subclasses run it right after construction so that the steps
  // reach their overrides.
  void initialise(const std::string& title, std::shared_ptr<platform::Image> image, Action action);
  // Its steps: the row's own frame, springs and mask; then its views, with the title and icon.
  void setUpRow();
  void makeViews(const std::string& title, std::shared_ptr<platform::Image> image);
  std::shared_ptr<TamberlynMenuItem> self();
  // Dark and not-highlighted states the colour tables are keyed by.
  bool isDarkAppearance() const;

  double minimumWidth_ = 0;
  std::shared_ptr<platform::TextField> titleField_;
  std::shared_ptr<TamberlynMenuItemIcon> iconView_;
  std::shared_ptr<TamberlynMenuHighlightView> highlightView_;

  template <class V>
  const V& made(const V& view) const {
    makeDeferredSubviewsIfNeeded();
    return view;
  }

 private:
  void applyHighlight(bool on);
  void blinkTick();
  void runAction();

  bool isSelected_ = false;
  bool isEnabled_ = true;
  bool isVisible_ = true;
  std::shared_ptr<TamberlynMenuRowOwner> subMenu_;
  std::shared_ptr<platform::DispatchTimer> selectionAnimateTimer_;
};

class TamberlynMenuItemSeparator : public TamberlynMenuItem {
 public:
  static std::shared_ptr<TamberlynMenuItemSeparator> create();
  std::string className() const override { return "TamberlynMenuItemSeparator"; }

  std::shared_ptr<platform::Box> lineView;

  // A separator never widens its menu.
  double minimumWidth() const override { return 1; }
  void updateColors() override;

 protected:
  TamberlynMenuItemSeparator() = default;
};

}  // namespace tamberlyn
