// A headless desktop for whole menus: one screen, a status item double, rows that record
// being chosen, and helpers that find rows on screen.
#pragma once

#include <string>
#include <vector>

#include "Tamberlyn/StatusMenu/TamberlynMenu.hpp"
#include "tests/support/app/statusmenu/StatusMenuTestSupport.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/HeadlessHost.hpp"
#include "platform/ui/HeadlessWindowHost.hpp"

namespace tamberlyn::testing {

class FakeStatusItem : public TamberlynMenuStatusItem {
 public:
  platform::Rect frame{300, 878, 26, 22};
  bool mouseInside = false;
  int updateTimerStarts = 0;
  int closes = 0;

  std::optional<platform::Rect> statusWindowFrame() const override { return frame; }
  bool isMouseInside() const override { return mouseInside; }
  void startUpdateTimer() override { ++updateTimerStarts; }
  void menuDidClose() override { ++closes; }
  // Where the status item opens its menu.
  platform::Point openingPoint() const { return {frame.x() - 2, frame.y() - 1}; }
};

class MenuTest : public StatusMenuTest {
 protected:
  void SetUp() override {
    StatusMenuTest::SetUp();
    host = std::make_shared<platform::HeadlessWindowHost>();
    platform::Application::shared().setHost(host);
    statusItem = std::make_shared<FakeStatusItem>();
    monitorsBefore = platform::Application::shared().monitorCount();
    // Far from every menu, so that opening selects nothing.
    host->warpPointer({5, 5});
  }
  void TearDown() override {
    TamberlynMenu::setDemoModeSource(nullptr);
    menus.clear();
    StatusMenuTest::TearDown();
    platform::Application::shared().setHost(nullptr);
  }

  std::shared_ptr<TamberlynMenuItem> row(const std::string& title) {
    return TamberlynMenuItem::create(title, nullptr, [this, title](TamberlynMenuItem&) { chosen.push_back(title); });
  }
  // A menu with a row per title, kept for the test's length.
  std::shared_ptr<TamberlynMenu> menuWith(const std::vector<std::string>& titles) {
    auto menu = TamberlynMenu::create();
    for (const auto& t : titles) menu->insertItem(row(t));
    menus.push_back(menu);
    return menu;
  }
  std::shared_ptr<TamberlynMenu> menuWithRows(int n, const std::string& prefix = "Row ") {
    std::vector<std::string> titles;
    for (int i = 0; i < n; ++i) titles.push_back(prefix + std::to_string(i));
    return menuWith(titles);
  }
  // Gives row `index` of `parent` the submenu `sub`.
  static void attach(const std::shared_ptr<TamberlynMenu>& parent, std::size_t index,
                     const std::shared_ptr<TamberlynMenu>& sub) {
    parent->menuItems()[index]->setSubMenu(sub);
  }
  void openTop(const std::shared_ptr<TamberlynMenu>& menu) { menu->show(statusItem->openingPoint(), nullptr, statusItem); }

  static platform::Rect onScreen(const TamberlynMenuItem& row) {
    return row.window()->convertRectToScreen(row.convertRectTo(row.bounds(), nullptr));
  }
  static platform::Point centre(const TamberlynMenuItem& row) {
    platform::Rect r = onScreen(row);
    return {r.midX(), r.midY()};
  }
  void moveTo(platform::Point p) { host->moveMouse(p); }
  void key(std::uint16_t code) { host->keyDown(code); }
  // The selected row's title in each open level, top menu first.
  static std::string selectionChain(const std::shared_ptr<TamberlynMenu>& top) {
    std::string s;
    for (auto m = top; m && m->menuVisible(); m = m->openTamberlynSubMenu()) {
      auto sel = m->selectedItem();
      s += (s.empty() ? "" : " > ") + (sel ? sel->titleField()->stringValue() : std::string("-"));
    }
    return s;
  }

  std::shared_ptr<platform::HeadlessWindowHost> host;
  std::shared_ptr<FakeStatusItem> statusItem;
  std::vector<std::shared_ptr<TamberlynMenu>> menus;
  std::vector<std::string> chosen;
  std::size_t monitorsBefore = 0;
};

}  // namespace tamberlyn::testing
