// The status-menu row of one connection: a tree row (icon, name, state) in the folder tree, or
// an active row at the top of the menu that also shows the connected time, the tunnel address
// with the traffic, and a small traffic graph.
#pragma once

#include <memory>

#include "Tamberlyn/StatusMenu/MenuRowConnection.hpp"
#include "Tamberlyn/StatusMenu/TamberlynConnectionMenuMenuItemGraphView.hpp"
#include "Tamberlyn/StatusMenu/TamberlynMenuItem.hpp"

namespace tamberlyn {

// The row icon for a connection's state: "menu_connected", "menu_disconnected", or
// "menu_connecting" for every other state; image resources of the application.
std::shared_ptr<platform::Image> menuIcon(MenuRowConnection::State state);

class TamberlynConnectionMenuItem : public TamberlynMenuItem {
 public:
  static std::shared_ptr<TamberlynConnectionMenuItem> create(std::shared_ptr<MenuRowConnection> connection,
                                                             bool active, Action action);
  std::string className() const override { return "TamberlynConnectionMenuItem"; }

  const std::shared_ptr<platform::TextField>& statusField() const { return made(statusField_); }
  std::shared_ptr<platform::TextField> timeField;
  std::shared_ptr<platform::TextField> infoField;
  std::shared_ptr<TamberlynConnectionMenuMenuItemGraphView> graphView;
  bool active() const { return active_; }
  std::shared_ptr<TamberlynMenuItemSeparator> separator;
  std::shared_ptr<MenuRowConnection> connection;

  virtual void createDetailViews();
  virtual void recomputeMinimumWidth(bool notify, bool onlyGrow);
  // Refreshes what the row shows from its connection and the settings; unless keepTitle, the
  // title too.
  virtual void update(bool keepTitle);
  void updateMinimumWidth() override;
  // A tree row's width is worked out when it is first asked for: a closed menu of many rows
  // does not shape every title at launch.
  double minimumWidth() const override;
  void updateColors() override;

 protected:
  TamberlynConnectionMenuItem(std::shared_ptr<MenuRowConnection> connection, bool active);
  // A tree row makes its views when first needed (a closed menu of many rows makes one view a
  // row), as create() would have made them, showing what update() took since.
  void makeDeferredSubviews() override;

 private:
  std::string title() const;
  bool menuIsVisible() const;

  // The width from the labels as they are now.
  double widthFromLabels() const;

  bool active_;
  std::shared_ptr<platform::TextField> statusField_;
  // What update() took for a tree row whose views are not made yet.
  struct Shown {
    std::string state;
    std::shared_ptr<platform::Image> icon;
    std::string title;
  };
  Shown shown_;
  // Set while the deferred views are made: the width is left as update() left it.
  bool makingViews_ = false;
  // Asked for while the row's menu was closed and not yet worked out. Whatever changes the
  // labels asks for it again (update() through setIcon()), so it is worked out from them as
  // they are when it is needed.
  mutable bool widthPending_ = false;
};

}  // namespace tamberlyn
