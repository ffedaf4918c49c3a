// Rows keep their pixels between draws of the open menu; what the menu shows after each kind of
// change is, byte for byte, what it shows drawn with nothing kept.
#include <gtest/gtest.h>

#include <cairo.h>

#include <functional>

#include "Tamberlyn/StatusMenu/TamberlynConnectionMenuItem.hpp"
#include "Tamberlyn/StatusMenu/TamberlynMenuWindow.hpp"
#include "tests/support/app/statusmenu/MenuTestSupport.hpp"
#include "platform/ui/DrawingCaches.hpp"
#include "platform/ui/HeadlessWindowHost.hpp"

using namespace tamberlyn;
using namespace tamberlyn::testing;

namespace {

using MenuDrawingCacheTest = MenuTest;

// Renders the window and returns a copy of the raw bytes, which stays valid after the image is
// gone.
std::vector<unsigned char> pixels(platform::Window& window, double scale) {
  auto image = platform::HeadlessWindowHost::renderWindow(window, scale);
  cairo_surface_t* s = image->representation(scale);
  // Cairo requires a flush before the surface memory is read directly, so that pending drawing has
  // reached it.
  cairo_surface_flush(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  // Stride times height covers whole rows, including any padding at their ends.
  return {data, data + cairo_image_surface_get_stride(s) * cairo_image_surface_get_height(s)};
}

// Applies a series of changes to one open menu at each scale and compares the usual drawing with
// one made while the caches are off.
TEST_F(MenuDrawingCacheTest, TheOpenMenuDrawnAgainAfterEachChangeMatchesAFreshDraw) {
  for (double scale : {1.0, 2.0}) {
    SCOPED_TRACE("scale " + std::to_string(scale));
    std::vector<std::shared_ptr<FakeConnection>> connections;
    auto menu = TamberlynMenu::create();
    menus.push_back(menu);
    for (int i = 0; i < 60; ++i) {  // more than the screen holds: the menu scrolls
      auto c = std::make_shared<FakeConnection>();
      c->name = "Connection " + std::to_string(i);
      connections.push_back(c);
      menu->insertItem(TamberlynConnectionMenuItem::create(c, false, nullptr));
    }
    menu->insertItem(row("Quit Tamberlyn"));
    openTop(menu);
    auto& panel = *menu->menuWindow;
    // The casts hold because the first two rows were inserted as connection items; the Quit row
    // comes last.
    auto first = std::static_pointer_cast<TamberlynConnectionMenuItem>(menu->menuItems()[0]);
    auto second = std::static_pointer_cast<TamberlynConnectionMenuItem>(menu->menuItems()[1]);

    // The changes build on one another, so their order matters: the highlight must be shown before
    // it can move, and the list scrolled before it scrolls back.
    const std::vector<std::pair<std::string, std::function<void()>>> changes = {
        {"unchanged", [] {}},
        {"a row's state", [&] { connections[0]->state = MenuRowConnection::State::connecting, first->update(true); }},
        {"a row's name, same length", [&] { connections[1]->name = "Connection X", second->update(false); }},
        {"a row highlighted", [&] { second->showHighlight(); }},
        {"and the highlight moved", [&] { second->hideHighlight(true), first->showHighlight(); }},
        {"a name that widens the menu", [&] { connections[1]->name = std::string(60, 'W'), second->update(false); }},
        {"scrolled", [&] { menu->scrollView->scrollTo(3 * standardRowHeight(), true); }},
        {"scrolled back", [&] { menu->scrollView->scrollTo(0, true); }},
        {"dark", [&] { panel.setAppearance(platform::Appearance::darkAqua()); }},
    };
    for (const auto& [name, change] : changes) {
      SCOPED_TRACE(name);
      change();
      // Drawn first with the caches on, so that anything kept from before the change would show up
      // here.
      const auto drawn = pixels(panel, scale);
      platform::detail::setDrawingCachesEnabled(false);
      const auto fresh = pixels(panel, scale);
      // The caches must be on again before the next change, or later rounds would compare two
      // uncached drawings.
      platform::detail::setDrawingCachesEnabled(true);
      EXPECT_TRUE(drawn == fresh);
      // A third drawing, with the caches back on and nothing changed, must still give the same
      // bytes.
      EXPECT_TRUE(pixels(panel, scale) == drawn);
    }
    menu->close(true);
  }
}

}  // namespace
