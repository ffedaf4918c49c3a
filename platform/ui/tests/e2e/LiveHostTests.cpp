// The live host on a real X server: a private Xvfb, input injected with xdotool, and the
// window's pixels read back from the server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/RunLoop.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/HeadlessWindowHost.hpp"
#include "platform/ui/HeadlessHost.hpp"
#include "platform/ui/Menu.hpp"
#include "platform/ui/NativeView.hpp"
#include "platform/ui/OpenPanel.hpp"
#include "platform/ui/OutlineView.hpp"
#include "platform/ui/Pasteboard.hpp"
#include "platform/ui/SecureTextField.hpp"
#include "platform/ui/PopUpButton.hpp"
#include "platform/ui/StatusItem.hpp"
#include "platform/ui/TabView.hpp"
#include "platform/ui/TextField.hpp"
#include "platform/ui/Window.hpp"
#include "platform/ui/gtk/GtkWindowHost.hpp"
#include "platform/ui/gtk/StatusNotifierItem.hpp"
#include "tests/support/LiveHostFixture.hpp"

using namespace platform;
using namespace std::chrono_literals;

// Fontconfig keeps its caches for the life of the process; sanitizer builds would report them.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

using platform::testing::runToEnd;
using platform::testing::FakePortal;
using platform::testing::FakeWatcher;
using platform::testing::startSessionBus;
using platform::testing::findProgram;
using platform::testing::LiveHostTest;

// The test window: a label, a field and two buttons on the normal background.
struct ConnectWindow {
  std::shared_ptr<platform::Window> window =
      std::make_shared<platform::Window>(Rect(120, 300, 320, 140), WindowStyleMask::titled | WindowStyleMask::closable);
  std::shared_ptr<TextField> label = TextField::labelWithString("Office VPN");
  std::shared_ptr<TextField> field = TextField::textFieldWithString("");
  std::shared_ptr<Button> connect;
  std::shared_ptr<Button> cancel = Button::buttonWithTitle("Cancel");
  int connects = 0;

  ConnectWindow() {
    window->setTitle("Tamberlyn");
    // The action captures this, so the struct must stay where it was built; a copy or a move would
    // leave the button counting into the old object.
    connect = Button::buttonWithTitle("Connect", [this](Control&) { ++connects; });
    label->setFrame({20, 100, 280, 20});
    field->setFrame({20, 64, 280, 24});
    connect->setFrame({200, 16, 100, 28});
    cancel->setFrame({92, 16, 100, 28});
    for (auto v : std::initializer_list<std::shared_ptr<View>>{label, field, connect, cancel})
      window->contentView()->addSubview(v);
  }
  // A point of a view in the X window's pixels (y down).
  std::pair<int, int> pixelOf(const View& v) const {
    Rect f = v.frame();
    // The y axis is flipped against the window height. Connect has its centre at (250, 30) in a
    // window 140 high, which gives pixel (250, 110). The view's own frame is used unconverted, so
    // this holds for direct subviews of the content view.
    return {int(f.midX()), int(window->frame().height() - f.midY())};
  }
};

TEST_F(LiveHostTest, WindowAppearsAndAnInjectedClickReachesTheButton) {
  ConnectWindow w;
  w.window->makeKeyAndOrderFront();
  ASSERT_TRUE(waitShown(*w.window));
  // xdotool addresses the window by its X id, and the coordinates that follow are relative to that
  // window.
  unsigned long xid = host()->nativeWindowId(*w.window);
  ASSERT_NE(xid, 0u);
  auto [x, y] = w.pixelOf(*w.connect);
  ASSERT_EQ(xdotool({"mousemove", "--sync", "--window", std::to_string(xid), std::to_string(x), std::to_string(y),
                     "click", "1"}),
            0);
  // The click arrives as an X event, so the main loop has to run before the action can fire. The 5
  // s is an upper limit, as the wait ends once the condition holds.
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return w.connects == 1; }, 5s));
  // The pointer is where the desktop says, in our coordinates.
  Point p = Application::shared().mouseLocation();
  // For Connect the expected point is (120 + 250, 440 - 110) = (370, 330), with one unit of slack
  // for rounding.
  EXPECT_NEAR(p.x, w.window->frame().x() + x, 1);
  EXPECT_NEAR(p.y, w.window->frame().maxY() - y, 1);
  w.window->orderOut();
}

// An idle desktop application must let the processor sleep: no pass is due while nothing
// changes, and a change is drawn by the one pass it asks for.
TEST_F(LiveHostTest, NothingRunsWhileNothingChangesAndAChangeIsDrawn) {
  auto window = std::make_shared<platform::Window>(Rect(120, 300, 240, 80), WindowStyleMask::titled);
  auto label = TextField::labelWithString("Office VPN");
  label->setFrame({20, 30, 200, 20});
  window->contentView()->addSubview(label);
  window->orderFront();
  ASSERT_TRUE(waitShown(*window));
  // Drawing caused by showing the window has to finish first, or it would be counted as idle
  // activity below.
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return !host()->redrawPending(); }, 5s));
  const int draws = host()->drawCount(*window);
  // The condition never holds, so the loop runs for the full 300 ms and anything scheduled gets
  // its chance to draw.
  RunLoop::main().runUntil([] { return false; }, 300ms);
  EXPECT_FALSE(host()->redrawPending());
  EXPECT_EQ(host()->drawCount(*window), draws);

  label->setStringValue("Home VPN");
  // Checked before the loop runs again: changing the text must itself request the redraw.
  EXPECT_TRUE(host()->redrawPending());
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return host()->drawCount(*window) > draws; }, 5s));
  // Once the change is drawn, no further pass may remain queued, or the application would never
  // become idle.
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return !host()->redrawPending(); }, 5s));
  window->orderOut();
}

TEST_F(LiveHostTest, TypedKeysEditTheFocusedField) {
  ConnectWindow w;
  w.window->makeKeyAndOrderFront();
  ASSERT_TRUE(waitShown(*w.window));
  unsigned long xid = host()->nativeWindowId(*w.window);
  auto [x, y] = w.pixelOf(*w.field);
  ASSERT_EQ(xdotool({"mousemove", "--sync", "--window", std::to_string(xid), std::to_string(x), std::to_string(y),
                     "click", "1"}),
            0);
  // Keys go to the first responder, so typing waits until the click has moved the focus to the
  // field.
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return w.window->firstResponder() == w.field.get(); }, 5s));
  ASSERT_EQ(xdotool({"type", "--delay", "30", "vpn1"}), 0);
  // Removes the digit, turning "vpn1" into "vpn", so the test covers an editing key as well as
  // plain characters.
  ASSERT_EQ(xdotool({"key", "BackSpace"}), 0);
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return w.field->stringValue() == "vpn"; }, 5s))
      << "field holds \"" << w.field->stringValue() << "\"";
  w.window->orderOut();
}

TEST_F(LiveHostTest, ScreenshotMatchesTheHeadlessRenderingInSizeAndLayout) {
  ConnectWindow w;
  w.window->orderFront();
  ASSERT_TRUE(waitShown(*w.window));
  RunLoop::main().runUntil([] { return false; }, 200ms);  // let the server settle
  // Wraps the existing X window so that GDK can read its pixels from the server. The wrapper's
  // reference is ours and can be dropped once the pixbuf has its copy.
  GdkWindow* gdk = gdk_x11_window_foreign_new_for_display(gdk_display_get_default(), host()->nativeWindowId(*w.window));
  ASSERT_NE(gdk, nullptr);
  int width = gdk_window_get_width(gdk), height = gdk_window_get_height(gdk);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, width, height);
  g_object_unref(gdk);
  ASSERT_NE(shot, nullptr);
  auto expected = HeadlessWindowHost::renderWindow(*w.window);
  // Equal sizes are asserted before the loops, because these index both pictures with the same x
  // and y.
  ASSERT_EQ(width, int(expected->size().width));
  ASSERT_EQ(height, int(expected->size().height));

  // Rows are addressed by the stride, since a pixbuf row may be padded beyond width times
  // channels.
  int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  int differing = 0;
  // Rows that hold anything but background, in both pictures: the layout's bands.
  RGBA bg = expected->pixel(2, 2);
  std::vector<bool> liveRows(static_cast<size_t>(height)), headlessRows(static_cast<size_t>(height));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      RGBA e = expected->pixel(x, y);
      int er = int(std::lround(e.red * 255)), eg = int(std::lround(e.green * 255)), eb = int(std::lround(e.blue * 255));
      // The largest difference of the three colour channels decides. A pixel counts as different
      // above 48 of 255, so slight variations in edge smoothing pass.
      int diff = std::max({std::abs(p[0] - er), std::abs(p[1] - eg), std::abs(p[2] - eb)});
      if (diff > 48) ++differing;
      auto isBackground = [&](int r, int g, int b) {
        // A tolerance below 8 per channel keeps small rounding differences from marking an empty
        // row as filled.
        return std::abs(r - int(bg.red * 255)) < 8 && std::abs(g - int(bg.green * 255)) < 8 &&
               std::abs(b - int(bg.blue * 255)) < 8;
      };
      if (!isBackground(p[0], p[1], p[2])) liveRows[static_cast<size_t>(y)] = true;
      if (!isBackground(er, eg, eb)) headlessRows[static_cast<size_t>(y)] = true;
    }
  g_object_unref(shot);
  // The allowance is one percent: for 320 by 140 pixels, that is 44800 in all and fewer than 448
  // differing.
  EXPECT_LT(differing, width * height / 100) << differing << " of " << width * height << " pixels differ";
  // Comparing the filled rows catches a text or control moved vertically, which might change too
  // few pixels to exceed the percentage.
  EXPECT_EQ(liveRows, headlessRows);
  w.window->orderOut();
}

TEST_F(LiveHostTest, PopUpMenuShowsAndTheKeyboardChoosesAnItem) {
  ConnectWindow w;
  auto menu = Menu::create("Tamberlyn");
  std::vector<std::string> chosen;
  for (auto name : {"Home", "Travel"})
    menu->addItemWithTitle(name, [&](MenuItem& item) { chosen.push_back(item.title()); });
  auto popUp = std::make_shared<PopUpButton>(Rect(20, 64, 280, 25));
  popUp->setMenu(menu);
  // The first item starts as the selection, so ending on "Travel" proves that the keyboard changed
  // it.
  popUp->setMenuItem(menu->itemAtIndex(0));
  // The pop-up button takes over the field's place in the window, so the field is removed first.
  w.field->removeFromSuperview();
  w.window->contentView()->addSubview(popUp);
  w.window->makeKeyAndOrderFront();
  ASSERT_TRUE(waitShown(*w.window));
  auto [x, y] = w.pixelOf(*popUp);
  std::string program = findProgram("xdotool");
  // Checked before the worker starts. A failed assertion returns from the test, and destroying a
  // thread that was not joined ends the process.
  ASSERT_FALSE(program.empty());
  // The menu runs its own loop once it is up, so the keys come from a worker once it opens.
  std::atomic<bool> opening{false};
  // Set on the main thread and polled by the worker, hence the atomic.
  menu->delegate().menuWillOpen = [&](Menu&) { opening = true; };
  std::thread keys([&] {
    // At most 800 waits of 10 ms, about 8 s, so the worker finishes even when the menu never
    // opens.
    for (int i = 0; i < 800 && !opening; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(400ms);  // for the menu to map and grab the keyboard
    runToEnd({program, "key", "--delay", "100", "Down", "Down", "Return"});
  });
  // The exit status is kept and asserted after join(), since returning from here would destroy a
  // running thread.
  int clicked = xdotool({"mousemove", "--sync", "--window", std::to_string(host()->nativeWindowId(*w.window)),
                         std::to_string(x), std::to_string(y), "click", "1"});
  // Handling the click opens the menu from inside this wait, and the worker's keys then end the
  // menu's own loop.
  bool done = RunLoop::main().runUntil([&] { return !chosen.empty(); }, 8s);
  keys.join();
  ASSERT_EQ(clicked, 0);
  EXPECT_TRUE(done);
  EXPECT_EQ(chosen, std::vector<std::string>{"Travel"});
  EXPECT_EQ(popUp->titleOfSelectedItem(), "Travel");
  w.window->orderOut();
}

TEST_F(LiveHostTest, AKeyPanelGetsTheMenuKeysWithTheirCodes) {
  auto panel = std::make_shared<Panel>(Rect(300, 300, 200, 100), WindowStyleMask::nonactivatingPanel);
  panel->setLevel(WindowLevel::mainMenu);
  std::vector<std::uint16_t> codes;
  auto monitor = Application::shared().addLocalMonitorForEvents(eventMaskFor(Event::Type::keyDown), [&](const Event& e) {
    // Key events for other windows are left out, so the list holds just what reached this panel.
    if (e.window == panel.get()) codes.push_back(e.keyCode);
    return std::optional<Event>();
  });
  panel->makeKeyAndOrderFront();
  ASSERT_TRUE(waitShown(*panel));
  ASSERT_EQ(xdotool({"mousemove", "--sync", "400", "400"}), 0);
  ASSERT_EQ(xdotool({"key", "--delay", "30", "Down", "Up", "Page_Down", "Page_Up", "Home", "End", "Left", "Right",
                     "Return", "space", "Delete", "Escape"}),
            0);
  // In the order of the keys sent above: 125 for Down, 126 for Up, and so on to 53 for Escape. The
  // two lists must be changed together.
  const std::vector<std::uint16_t> expected{125, 126, 121, 116, 115, 119, 123, 124, 36, 49, 117, 53};
  bool all = RunLoop::main().runUntil([&] { return codes.size() >= expected.size(); }, 5s);
  // The monitor refers to codes and panel on this stack frame, so it is removed before they go
  // away.
  Application::shared().removeMonitor(monitor);
  EXPECT_TRUE(all);
  EXPECT_EQ(codes, expected);
  panel->orderOut();
}

TEST_F(LiveHostTest, AClickOutsideOurWindowsReachesGlobalMonitorsOnly) {
  ConnectWindow w;
  w.window->makeKeyAndOrderFront();
  ASSERT_TRUE(waitShown(*w.window));
  std::vector<Event> outside;
  auto monitor = Application::shared().addGlobalMonitorForEvents(
      eventMaskFor({Event::Type::leftMouseDown, Event::Type::leftMouseUp}), [&](const Event& e) { outside.push_back(e); });
  auto [x, y] = w.pixelOf(*w.cancel);
  // This first click lands on the Cancel button and serves as the counterexample: the global
  // monitor must stay silent about it.
  ASSERT_EQ(xdotool({"mousemove", "--sync", "--window", std::to_string(host()->nativeWindowId(*w.window)),
                     std::to_string(x), std::to_string(y), "click", "1"}),
            0);
  // Without --window the coordinates are those of the root window. The test window spans x 120 to
  // 440, so 900 lies outside it.
  ASSERT_EQ(xdotool({"mousemove", "--sync", "900", "100", "click", "1"}), 0);  // the bare desktop
  // One click gives two events, the press and the release.
  bool seen = RunLoop::main().runUntil([&] { return outside.size() >= 2; }, 5s);
  Application::shared().removeMonitor(monitor);
  ASSERT_TRUE(seen);
  ASSERT_EQ(outside.size(), 2u);  // the click on our own button was not one of them
  EXPECT_EQ(outside[0].type, Event::Type::leftMouseDown);
  EXPECT_EQ(outside[1].type, Event::Type::leftMouseUp);
  EXPECT_EQ(outside[0].window, nullptr);
  Rect screen = platform::Screen::mainScreen()->frame;
  // An event without a window carries screen coordinates with y up, so 100 pixels from the top
  // becomes the screen height minus 100.
  EXPECT_EQ(outside[0].locationInWindow, Point(900, screen.height() - 100));
  w.window->orderOut();
}

TEST_F(LiveHostTest, WithoutATrayTheStatusItemStandsInAStripOnTop) {
  // The strip is the fallback for a desktop without a status notifier, so the rest of the test
  // depends on this.
  ASSERT_FALSE(host()->usesStatusNotifier());
  auto item = StatusBar::system().statusItemWithLength(26);
  int clicks = 0;
  auto button = item->button();
  button->setAction([&](Control&) { ++clicks; });
  ASSERT_TRUE(waitShown(*item->window()));
  Rect f = item->window()->frame();
  Rect visible = platform::Screen::mainScreen()->visibleFrame;
  // The strip must touch the top of the visible area and not reach beyond its right edge.
  EXPECT_EQ(f.maxY(), visible.maxY());
  EXPECT_LE(f.maxX(), visible.maxX());
  // The x of 13 is half the item's length of 26, so the click falls in the middle of its width.
  ASSERT_EQ(xdotool({"mousemove", "--sync", "--window", std::to_string(host()->nativeWindowId(*item->window())), "13",
                     "11", "click", "1"}),
            0);
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return clicks == 1; }, 5s));
}

TEST_F(LiveHostTest, WithATrayTheStatusItemRegistersAndTurnsActivationIntoAClick) {
  std::string address;
  // A machine without the daemon skips this test rather than failing it.
  if (findProgram("dbus-daemon").empty()) GTEST_SKIP() << "dbus-daemon is not installed";
  auto bus = startSessionBus(address);
  ASSERT_TRUE(bus);

  FakeWatcher watcher(address);
  // The watcher must own its bus name before the host is created, so that there is a tray to
  // register with.
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return watcher.owned; }, 5s));
  // The variable is set around create() alone, so that this host connects to the private bus and
  // the rest of the process does not inherit the address.
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  auto trayHost = GtkWindowHost::create();
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_TRUE(trayHost);
  // The item below is created after this switch, which puts it on the tray host instead of the
  // fixture's. The inner scope then destroys it before the hosts are switched back.
  Application::shared().setHost(trayHost);
  {
    auto item = StatusBar::system().statusItemWithLength(26);
    int clicks = 0;
    item->button()->setAction([&](Control&) { ++clicks; });
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return trayHost->usesStatusNotifier(); }, 5s));
    ASSERT_EQ(watcher.registered.size(), 1u);
    // rfind() with position 0 compares at the start of the string, which makes this a prefix test;
    // the part after the dash is left open.
    EXPECT_EQ(watcher.registered[0].rfind("org.kde.StatusNotifierItem-", 0), 0u);
    EXPECT_FALSE(trayHost->isMappedAndDrawn(*item->window()));  // the tray shows it, not a strip

    // Calls into the item block this thread, so they run on a worker while the main loop
    // answers them.
    GVariant* icon = nullptr;
    bool fetched = false;
    std::thread reader([&] {
      icon = watcher.property("IconPixmap");
      fetched = true;
    });
    RunLoop::main().runUntil([&] { return fetched; }, 6s);
    reader.join();
    ASSERT_NE(icon, nullptr);
    // The icon comes in two sizes. The second is checked below, and its width of 52 is twice the
    // item's length of 26.
    ASSERT_EQ(g_variant_n_children(icon), 2u);
    gint32 w = 0, h = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(icon, 1, "(ii@ay)", &w, &h, &bytes);
    EXPECT_EQ(w, 52);
    EXPECT_EQ(h, 44);
    // Four bytes per pixel, so 52 * 44 * 4 = 9152 bytes. For a byte array, the number of children
    // is the number of bytes.
    EXPECT_EQ(g_variant_n_children(bytes), size_t(52 * 44 * 4));
    // The "@ay" format hands out a new reference to the array, which has to be released separately
    // from the icon.
    g_variant_unref(bytes);
    g_variant_unref(icon);

    // An empty string means success, so the variable starts with other text; a call that stored no
    // result cannot pass for a good one.
    std::string error = "pending";
    // The tray passes a point in root coordinates, 700 across and 10 down from the top.
    std::thread tray([&] { error = watcher.call("Activate", g_variant_new("(ii)", 700, 10)); });
    bool clicked = RunLoop::main().runUntil([&] { return clicks == 1; }, 5s);
    tray.join();
    EXPECT_EQ(error, "");
    EXPECT_TRUE(clicked);
    Rect f = item->window()->frame();
    Rect screen = platform::Screen::mainScreen()->frame;
    // Activation moves the item's window so that it is centred on the point given. The y
    // coordinate is flipped, from 10 below the top to the screen height minus 10.
    EXPECT_DOUBLE_EQ(f.midX(), 700);
    EXPECT_DOUBLE_EQ(f.midY(), screen.height() - 10);
  }
  // The application gets the fixture's host back before the tray host is released, so it does not
  // go on using one that is shutting down.
  Application::shared().setHost(host());
  trayHost.reset();
  bus.reset();  // stops dbus-daemon by its PID
}

// What the tray reads from the item on a worker thread while the main loop answers.
GVariant* readProperty(FakeWatcher& watcher, const std::string& name) {
  GVariant* value = nullptr;
  bool fetched = false;
  std::thread reader([&] {
    value = watcher.property(name);
    fetched = true;
  });
  RunLoop::main().runUntil([&] { return fetched; }, 6s);
  // Joined before the value is read: even if the wait above ran out, the worker has finished
  // writing by then.
  reader.join();
  // The caller owns the reference and releases it with g_variant_unref(); null means that nothing
  // could be read.
  return value;
}

// The mean brightness (0-255) of the opaque pixels of the item's first pixmap, -1 for none.
int iconBrightness(FakeWatcher& watcher) {
  GVariant* icon = readProperty(watcher, "IconPixmap");
  if (!icon || g_variant_n_children(icon) == 0) return -1;
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(icon, 0, "(ii@ay)", &w, &h, &bytes);
  gsize n = 0;
  // The bytes of a pixel are alpha, red, green and blue in that order. The pointer looks into the
  // variant's own storage, so it is valid until bytes is released.
  const auto* argb = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
  long sum = 0, opaque = 0;
  // The i + 3 bound ignores an incomplete pixel at the end instead of reading past the array.
  for (gsize i = 0; i + 3 < n; i += 4)
    if (argb[i] > 128) {
      // Just the pixels more than half opaque are averaged, so the transparent surroundings do not
      // pull the result towards black.
      sum += (argb[i + 1] + argb[i + 2] + argb[i + 3]) / 3;
      ++opaque;
    }
  g_variant_unref(bytes);
  g_variant_unref(icon);
  // With no opaque pixel there is no mean, and -1 also avoids a division by zero. Callers that
  // expect a dark icon must therefore test for at least 0 as well.
  return opaque ? int(sum / opaque) : -1;
}

// The shipped template icon, drawn in the label colour of the look the desktop prefers: the
// settings portal's color-scheme when it states one, else the GTK theme. A dark icon on a dark
// panel (or a light one on a light panel) cannot be seen.
TEST_F(LiveHostTest, TheTrayIconAndItsWordsFollowTheDesktopsLightOrDarkPreference) {
  std::string address;
  if (findProgram("dbus-daemon").empty()) GTEST_SKIP() << "dbus-daemon is not installed";
  auto bus = startSessionBus(address);
  ASSERT_TRUE(bus);
  FakeWatcher watcher(address);
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return watcher.owned; }, 5s));
  auto icon = Image::fromPNGFile(std::string(TAMBERLYN_SOURCE_DIR) +
                                     "/resources/Tamberlyn/Menu Icons/Default.TamberlynMenuIcons/template_connected@2x.png",
                                 2);
  ASSERT_TRUE(icon);
  // A template image supplies a shape and takes its colour from the look, which is what the
  // brightness checks below measure.
  icon->setTemplate(true);
  unsetenv("GTK_THEME");  // the cases set it themselves
  GtkSettings* gtk = gtk_settings_get_default();
  gchar* themeBefore = nullptr;
  g_object_get(gtk, "gtk-theme-name", &themeBefore, nullptr);
  // The suite's host, theme and environment come back on every way out.
  struct Restore {
    GtkSettings* gtk;
    std::string theme;
    std::shared_ptr<GtkWindowHost> host;
    ~Restore() {
      unsetenv("GTK_THEME");
      g_object_set(gtk, "gtk-theme-name", theme.c_str(), nullptr);
      Application::shared().setHost(host);
    }
  } restore{gtk, themeBefore ? themeBefore : "Adwaita", host()};
  // g_object_get() returned a copy of the name. It is freed here, after Restore has put its own
  // copy into a std::string.
  g_free(themeBefore);

  struct Case {
    const char* name;
    // The preference the portal states: 1 for dark, 2 for light and 0 for none. Empty means that
    // the case runs without a portal.
    std::optional<std::uint32_t> portal;  // no portal on the bus
    const char* gtkTheme;
    bool dark;
    const char* themeVariable = nullptr;  // $GTK_THEME
  } cases[] = {
      {"the portal prefers dark", 1, "Adwaita", true},
      {"the portal prefers light over a dark theme", 2, "Adwaita-dark", false},
      {"no preference: the dark theme", 0, "Adwaita-dark", true},
      {"no portal: the light theme", std::nullopt, "Adwaita", false},
      {"no portal: a dark variant", std::nullopt, "Adwaita:dark", true},
      {"no portal: GTK_THEME over the setting", std::nullopt, "Adwaita", true, "Adwaita:dark"},
  };
  for (const auto& c : cases) {
    // Adds the case's name to any failure below, as all the cases run through the same lines.
    SCOPED_TRACE(c.name);
    if (c.themeVariable) setenv("GTK_THEME", c.themeVariable, 1);
    g_object_set(gtk, "gtk-theme-name", c.gtkTheme, nullptr);
    // Declared inside the loop, so a case's portal is destroyed before the next case begins and
    // cannot answer for it.
    std::optional<FakePortal> portal;
    if (c.portal) {
      portal.emplace(address, *c.portal);
      // The portal has to be on the bus before the host is created, or the host might start as if
      // there were none.
      ASSERT_TRUE(RunLoop::main().runUntil([&] { return portal->owned; }, 5s));
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    auto trayHost = GtkWindowHost::create();
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(trayHost);
    Application::shared().setHost(trayHost);
    {
      auto item = StatusBar::system().statusItemWithLength(26);
      item->button()->setImage(icon);
      item->setToolTip("Tamberlyn: Connected");
      item->setIconName("network-vpn-symbolic");
      ASSERT_TRUE(RunLoop::main().runUntil([&] { return trayHost->usesStatusNotifier(); }, 5s));
      // Polled rather than read once, because the preference may reach the application some time
      // after the host has started.
      EXPECT_TRUE(RunLoop::main().runUntil([&] { return Appearance::system().isDark() == c.dark; }, 5s));
      // A light icon must average above 200 and a dark one below 60. The wide gap makes an icon in
      // a middling colour fail in either case.
      const int brightness = iconBrightness(watcher);
      if (c.dark)
        EXPECT_GT(brightness, 200);
      else
        EXPECT_TRUE(brightness >= 0 && brightness < 60) << brightness;

      if (GVariant* name = readProperty(watcher, "IconName")) {
        EXPECT_STREQ(g_variant_get_string(name, nullptr), "network-vpn-symbolic");
        g_variant_unref(name);
      } else {
        ADD_FAILURE() << "no IconName";
      }
      if (GVariant* tip = readProperty(watcher, "ToolTip")) {
        // The "&s" format borrows the string from the variant, so the comparison has to come
        // before the unref.
        const char* title = nullptr;
        g_variant_get_child(tip, 2, "&s", &title);
        EXPECT_STREQ(title, "Tamberlyn: Connected");
        g_variant_unref(tip);
      } else {
        ADD_FAILURE() << "no ToolTip";
      }

      // A change of the preference while running redraws the icon in the other colour, and the
      // tray is told to fetch it again.
      if (portal && *c.portal == 1) {
        // The count is taken before the change, so the wait below needs a new signal and is not
        // satisfied by an earlier one.
        const int told = watcher.newIcons;
        // Goes from dark to light while the item exists, so the icon read afterwards must be below
        // 60 where it was above 200.
        portal->change(2);
        EXPECT_TRUE(RunLoop::main().runUntil([&] { return !Appearance::system().isDark(); }, 5s));
        EXPECT_TRUE(RunLoop::main().runUntil([&] { return watcher.newIcons > told; }, 5s));
        const int after = iconBrightness(watcher);
        EXPECT_TRUE(after >= 0 && after < 60) << after;
      }
    }
    // The item is gone by now. The tray host goes too, so the next case starts with a new one that
    // reads its own settings.
    Application::shared().setHost(host());
    trayHost.reset();
    // Cleared after each case, or the last case's kind of override would carry over to any case
    // added after it.
    unsetenv("GTK_THEME");
  }
  bus.reset();  // stops dbus-daemon by its PID
}

}  // namespace

namespace {

// A node of the tree shown in the outline. Nodes are held by shared_ptr because the outline's
// items carry them around and give them back through get<Folder>().
struct Folder {
  std::string name;
  std::vector<std::shared_ptr<Folder>> children;
};

// A settings window: two tabs, the first an outline of folders with a context menu.
struct OutlineWindow {
  std::shared_ptr<platform::Window> window =
      std::make_shared<platform::Window>(Rect(120, 200, 360, 260), WindowStyleMask::titled);
  std::shared_ptr<TabView> tabs = std::make_shared<TabView>(Rect(0, 0, 360, 260));
  std::shared_ptr<OutlineView> outline = std::make_shared<OutlineView>();
  // The root has no name and is not a row itself. Closed, the outline shows Work and Home; with
  // Work open the rows are Work 0, Office 1, Lab 2 and Home 3, the numbers the test clicks on.
  std::shared_ptr<Folder> tree = std::make_shared<Folder>(Folder{
      "", {std::make_shared<Folder>(Folder{"Work", {std::make_shared<Folder>(Folder{"Office", {}}),
                                                     std::make_shared<Folder>(Folder{"Lab", {}})}}),
           std::make_shared<Folder>(Folder{"Home", {}})}});
  // One entry for each action, in order. The test both waits on its length and compares it between
  // the two hosts.
  std::vector<std::string> log;

  OutlineWindow() {
    window->setTitle("Settings");
    window->setContentView(tabs);
    for (auto label : {"Connections", "Scripts"}) {
      auto item = std::make_shared<TabViewItem>(label);
      item->setLabel(label);
      item->setView(std::make_shared<View>());
      tabs->addTabViewItem(item);
    }
    // The outline replaces the empty view the first tab received in the loop.
    tabs->tabViewItemAtIndex(0)->setView(outline);
    // Set after both tabs have been added, so that a selection made while filling the tab view
    // does not enter the log.
    tabs->delegate().didSelectTabViewItem = [this](TabView&, TabViewItem& i) { log.push_back("tab " + i.label()); };
    outline->addTableColumn(std::make_shared<TableColumn>("name", 200));
    outline->setRowHeight(30);
    // The outline asks for its top level with an empty item, which stands for the root folder
    // here.
    auto node = [this](const OutlineItem& i) { return i ? i.get<Folder>() : tree; };
    outline->dataSource().numberOfChildrenOfItem = [node](OutlineView&, const OutlineItem& i) {
      return static_cast<int>(node(i)->children.size());
    };
    outline->dataSource().child = [node](OutlineView&, int n, const OutlineItem& i) -> OutlineItem {
      return node(i)->children[static_cast<size_t>(n)];
    };
    outline->dataSource().isItemExpandable = [](OutlineView&, const OutlineItem& i) {
      return !i.get<Folder>()->children.empty();
    };
    outline->dataSource().objectValueFor = [](OutlineView&, TableColumn*, const OutlineItem& i) -> std::any {
      return i.get<Folder>()->name;
    };
    // The clicked row is read when the action runs, so the entry names the row that was
    // double-clicked.
    outline->setDoubleAction([this](Control&) { log.push_back("double " + std::to_string(outline->clickedRow())); });
    auto menu = Menu::create("context");
    // The menu is rebuilt whenever it is about to be used, because its entries depend on the row
    // just clicked.
    menu->delegate().menuNeedsUpdate = [this](Menu& m) {
      m.removeAllItems();
      auto folder = outline->itemAtRow(outline->clickedRow()).get<Folder>();
      // A click that hit no folder leaves the menu empty.
      if (!folder) return;
      // The folder is captured by shared_ptr, so the entry still refers to it whatever row is
      // clicked later.
      m.addItemWithTitle("Edit", [this, folder](MenuItem&) { log.push_back("edit " + folder->name); });
      m.addItemWithTitle("Delete");
    };
    outline->setContextMenu(menu);
    // Loads the rows once the data source is complete; before this the outline has nothing to ask.
    outline->reloadData();
  }
  // A point of the outline in the X window's pixels (y down).
  std::pair<int, int> pixel(Point inOutline) const {
    // Converting to a null view gives window coordinates. These have y up, hence the flip in the
    // next line.
    Point p = outline->convertPointTo(inOutline, nullptr);
    return {int(p.x), int(window->frame().height() - p.y)};
  }
  std::pair<int, int> triangle(int row) const {
    // The cell holding the disclosure triangle; clicking its centre opens or closes the row.
    Rect r = outline->frameOfOutlineCellAtRow(row);
    return pixel({r.midX(), r.midY()});
  }
  // Rows are 30 high, so row 2 has its middle at 30 * 2 + 15 = 75 in the outline. The x of 150 is
  // inside the column of 200.
  std::pair<int, int> row(int r) const { return pixel({150, 30.0 * r + 15}); }
  std::pair<int, int> tab(int index) const {
    // The tab view fills the window from its origin, so its rectangle can be used as window
    // coordinates without converting.
    Rect r = tabs->rectOfTab(index);
    return {int(r.midX()), int(window->frame().height() - r.midY())};
  }
  // The dump starts at the frame view and so covers the whole window. The test compares these
  // texts between the hosts.
  std::string dump() const { return HeadlessHost::dumpTree(window->frameView()); }
};

}  // namespace

TEST_F(LiveHostTest, OutlineTabsAndContextMenuFollowTheSameStepsAsHeadless) {
  std::string program = findProgram("xdotool");
  ASSERT_FALSE(program.empty());
  OutlineWindow live;
  live.window->makeKeyAndOrderFront();
  ASSERT_TRUE(waitShown(*live.window));
  std::string xid = std::to_string(host()->nativeWindowId(*live.window));
  // Builds the pointer move to a pixel of the live window; with() then appends the click, so that
  // both go to xdotool in a single run.
  auto at = [&](std::pair<int, int> p) {
    return std::vector<std::string>{"mousemove", "--sync", "--window", xid, std::to_string(p.first),
                                    std::to_string(p.second)};
  };
  auto with = [](std::vector<std::string> a, std::initializer_list<std::string> more) {
    a.insert(a.end(), more);
    return a;
  };
  std::vector<std::string> liveDumps;

  ASSERT_EQ(xdotool(with(at(live.triangle(0)), {"click", "1"})), 0);
  // Opening Work adds Office and Lab to the two rows already there. The row numbers used below
  // count on this.
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return live.outline->numberOfRows() == 4; }, 5s));
  liveDumps.push_back(live.dump());

  // Row 2 is Lab. The two presses are 80 ms apart, close enough to count as a double click.
  ASSERT_EQ(xdotool(with(at(live.row(2)), {"click", "--repeat", "2", "--delay", "80", "1"})), 0);
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return !live.log.empty(); }, 5s));
  liveDumps.push_back(live.dump());

  // The menu runs its own loop once it is up, so the keys come from a worker once it opens.
  std::atomic<bool> opening{false};
  live.outline->contextMenu()->delegate().menuWillOpen = [&](Menu&) { opening = true; };
  std::thread keys([&] {
    for (int i = 0; i < 800 && !opening; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(400ms);
    // The first Down moves to Edit, the menu's first entry, and Return chooses it.
    runToEnd({program, "key", "--delay", "100", "Down", "Return"});
  });
  // The right button on row 3, which is Home. The status is checked after join(), as an early
  // return would destroy a running thread.
  int clicked = xdotool(with(at(live.row(3)), {"click", "3"}));
  bool chose = RunLoop::main().runUntil([&] { return live.log.size() == 2; }, 8s);
  keys.join();
  ASSERT_EQ(clicked, 0);
  ASSERT_TRUE(chose);
  // Dumped after the menu has closed, so it is the window's state after the choice that gets
  // compared.
  liveDumps.push_back(live.dump());

  auto [tx, ty] = live.tab(1);
  ASSERT_EQ(xdotool({"mousemove", "--sync", "--window", xid, std::to_string(tx), std::to_string(ty), "click", "1"}), 0);
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return live.log.size() == 3; }, 5s));
  liveDumps.push_back(live.dump());
  EXPECT_EQ(live.log, (std::vector<std::string>{"double 2", "edit Home", "tab Scripts"}));
  live.window->orderOut();

  // The same steps on the headless host.
  auto headless = std::make_shared<HeadlessWindowHost>();
  // The headless host must be the application's before the second window is created, so that the
  // window belongs to it.
  Application::shared().setHost(headless);
  // Stands in for the worker's keys: when the menu titled "context" opens, its "Edit" entry is
  // taken.
  headless->scriptMenuChoice("context", "Edit");
  OutlineWindow replay;
  replay.window->makeKeyAndOrderFront();
  auto point = [&](std::pair<int, int> p) {
    // Undoes the flip made by the pixel helpers and goes on to screen coordinates, which clickAt()
    // takes. Both runs thus aim with the same helpers.
    return replay.window->convertPointToScreen({double(p.first), replay.window->frame().height() - p.second});
  };
  std::vector<std::string> headlessDumps;
  headless->clickAt(point(replay.triangle(0)));
  headlessDumps.push_back(replay.dump());
  // A second passes between steps so that clicks belonging to different steps do not merge into a
  // double click. The two clicks on row 2 have no such gap and do merge.
  headless->advanceTime(1);
  headless->clickAt(point(replay.row(2)));
  headless->clickAt(point(replay.row(2)));
  headlessDumps.push_back(replay.dump());
  headless->advanceTime(1);
  headless->rightClickAt(point(replay.row(3)));
  headlessDumps.push_back(replay.dump());
  headless->advanceTime(1);
  headless->clickAt(point(replay.tab(1)));
  headlessDumps.push_back(replay.dump());
  EXPECT_EQ(replay.log, live.log);
  replay.window->orderOut();
  // The fixture's host is put back before the comparisons, so a failed assertion cannot leave the
  // headless one installed.
  Application::shared().setHost(host());
  // Asserted, since the loop uses one index for both lists.
  ASSERT_EQ(liveDumps.size(), headlessDumps.size());
  for (size_t i = 0; i < liveDumps.size(); ++i) EXPECT_EQ(liveDumps[i], headlessDumps[i]) << "after step " << i + 1;
}

namespace {

// Two fields and a secure field in one window, each clicked into before typing.
struct FieldsWindow {
  std::shared_ptr<platform::Window> window =
      std::make_shared<platform::Window>(Rect(120, 300, 320, 140), WindowStyleMask::titled);
  std::shared_ptr<TextField> first = TextField::textFieldWithString("");
  std::shared_ptr<TextField> second = TextField::textFieldWithString("");
  std::shared_ptr<SecureTextField> secret = SecureTextField::create({20, 16, 280, 24});

  FieldsWindow() {
    window->setTitle("Fields");
    first->setFrame({20, 96, 280, 24});
    second->setFrame({20, 56, 280, 24});
    // The fields are added from top to bottom, and each has a strip of its own, so a click at a
    // field's centre hits no other.
    for (auto v : std::initializer_list<std::shared_ptr<View>>{first, second, secret}) window->contentView()->addSubview(v);
  }
  // Returns a complete xdotool command except for the window id, which callers put into click[3].
  // For the first field the point is x 160 and y 140 - 108 = 32.
  std::vector<std::string> clickOn(const View& v) const {
    Rect f = v.frame();
    return {"mousemove", "--sync", "--window", "", std::to_string(int(f.midX())),
            std::to_string(int(window->frame().height() - f.midY())), "click", "1"};
  }
};

}  // namespace

TEST_F(LiveHostTest, InputMethodComposesDeadKeysAndUnicodeEntryWithPreEdit) {
  FieldsWindow w;
  w.window->makeKeyAndOrderFront();
  ASSERT_TRUE(waitShown(*w.window));
  std::string xid = std::to_string(host()->nativeWindowId(*w.window));
  auto click = w.clickOn(*w.first);
  click[3] = xid;
  ASSERT_EQ(xdotool(click), 0);
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return w.window->firstResponder() == w.first.get(); }, 5s));
  // The dead key inserts nothing by itself; together with the e it has to give one character,
  // U+00E9.
  ASSERT_EQ(xdotool({"key", "--delay", "50", "dead_acute", "e"}), 0);
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return w.first->stringValue() == "\u00e9"; }, 5s))
      << "field holds \"" << w.first->stringValue() << "\"";

  // Control+Shift+U starts the entry of a character by its hexadecimal code, here e9, the same
  // accented letter as above.
  ASSERT_EQ(xdotool({"key", "--delay", "50", "ctrl+shift+u", "e", "9"}), 0);
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return w.first->markedText().find("e9") != std::string::npos; }, 5s))
      << "pre-edit \"" << w.first->markedText() << "\"";
  // The digits being composed are marked text and must not show in the field's value yet.
  EXPECT_EQ(w.first->stringValue(), "\u00e9");
  // Space ends the code entry and commits the character, so the field then holds the letter twice
  // and no marked text.
  ASSERT_EQ(xdotool({"key", "space"}), 0);
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return w.first->stringValue() == "\u00e9\u00e9"; }, 5s))
      << "field holds \"" << w.first->stringValue() << "\"";
  EXPECT_TRUE(w.first->markedText().empty());
  w.window->orderOut();
}

TEST_F(LiveHostTest, CopiedTextPastesIntoAnotherFieldAndTheSecureFieldLetsNothingOut) {
  FieldsWindow w;
  w.window->makeKeyAndOrderFront();
  ASSERT_TRUE(waitShown(*w.window));
  std::string xid = std::to_string(host()->nativeWindowId(*w.window));
  // Clicks into a field and waits until it is the first responder, so that the keys sent next do
  // not reach the field before it.
  auto into = [&](const View& v) {
    auto click = w.clickOn(v);
    click[3] = xid;
    ASSERT_EQ(xdotool(click), 0);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return w.window->firstResponder() == &v; }, 5s));
  };
  // The test before leaves the pointer on this field's place; a synced move onto the new
  // window's field there did not return.
  ASSERT_EQ(xdotool({"mousemove", "1", "1"}), 0);
  into(*w.first);
  ASSERT_EQ(xdotool({"type", "--delay", "30", "alice"}), 0);
  // Waits for all the letters, because Control+A would select only those that had arrived.
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return w.first->stringValue() == "alice"; }, 5s));
  ASSERT_EQ(xdotool({"key", "ctrl+a", "ctrl+c"}), 0);
  into(*w.second);
  ASSERT_EQ(xdotool({"key", "ctrl+v"}), 0);
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return w.second->stringValue() == "alice"; }, 5s))
      << "second field holds \"" << w.second->stringValue() << "\"";

  // Pasting into the secure field is allowed; the restriction concerns what leaves it.
  into(*w.secret);
  ASSERT_EQ(xdotool({"key", "ctrl+v"}), 0);
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return w.secret->stringValue() == "alice"; }, 5s));
  // The digits are added after the pasted text, which makes the secure value differ from what is
  // on the clipboard.
  ASSERT_EQ(xdotool({"type", "--delay", "30", "42"}), 0);
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return w.secret->stringValue() == "alice42"; }, 5s));
  ASSERT_EQ(xdotool({"key", "ctrl+c"}), 0);
  ASSERT_EQ(xdotool({"key", "ctrl+x"}), 0);
  EXPECT_EQ(w.secret->stringValue(), "alice42");
  into(*w.second);
  ASSERT_EQ(xdotool({"key", "ctrl+v"}), 0);
  // The clipboard must still hold the text copied from the first field, so a second paste doubles
  // it. Any digits here would have come out of the secure field.
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return w.second->stringValue() == "alicealice"; }, 5s))
      << "second field holds \"" << w.second->stringValue() << "\"";
  w.window->orderOut();
}

namespace {

// A login window: two fields, a checkbox and the Cancel and OK buttons in a row.
struct KeysWindow {
  std::shared_ptr<platform::Window> window =
      std::make_shared<platform::Window>(Rect(120, 300, 360, 200), WindowStyleMask::titled | WindowStyleMask::closable);
  std::shared_ptr<TextField> user = TextField::textFieldWithString("");
  std::shared_ptr<SecureTextField> secret = SecureTextField::create({20, 115, 320, 24});
  std::shared_ptr<Button> remember = Button::checkboxWithTitle("Remember");
  std::shared_ptr<Button> cancel;
  std::shared_ptr<Button> ok;
  int oks = 0, cancels = 0;

  KeysWindow() {
    window->setTitle("Keys");
    user->setFrame({20, 150, 320, 24});
    remember->setFrame({20, 80, 150, 18});
    cancel = Button::buttonWithTitle("Cancel", [this](Control&) { ++cancels; });
    // A key equivalent lets the button answer its key without having the focus. The test depends
    // on this for Escape here and for Return on OK.
    cancel->setKeyEquivalent(kEscapeKeyEquivalent);
    cancel->setFrame({150, 16, 90, 28});
    ok = Button::buttonWithTitle("OK", [this](Control&) { ++oks; });
    ok->setKeyEquivalent(kReturnKeyEquivalent);
    ok->setFrame({250, 16, 90, 28});
    // The Tab key walks the controls in this order in the test: user, secret, remember, cancel,
    // ok.
    for (auto v : std::initializer_list<std::shared_ptr<View>>{user, secret, remember, cancel, ok})
      window->contentView()->addSubview(v);
  }
  // Takes y measured upwards as in the frames above, and flips it for X. The user field has its
  // centre at y 162, which is pixel 38 in a window 200 high.
  std::vector<std::string> clickAt(const std::string& xid, int x, double y) const {
    return {"mousemove", "--sync", "--window", xid, std::to_string(x), std::to_string(int(window->frame().height() - y)),
            "click", "1"};
  }
};

}  // namespace

// xdotool's keys on the X server: editing at the caret in a field, Tab and Shift+Tab through the
// controls, Space on the focused ones, Return and Escape for the default and cancel buttons,
// Control+W and Escape closing windows, and a sheet's buttons answering Return and Escape.
TEST_F(LiveHostTest, FieldsEditAtTheCaretAndTheKeysWalkAnswerAndCloseWindows) {
  // Puts the xdotool command and its delay in front of the key names, so the steps below list just
  // the keys.
  auto keys = [&](std::vector<std::string> names) {
    names.insert(names.begin(), {"key", "--delay", "30"});
    return xdotool(names);
  };
  auto typed = [&](const std::string& text) { return xdotool({"type", "--delay", "30", text}); };
  auto until = [&](const std::function<bool()>& done) { return RunLoop::main().runUntil(done, 5s); };

  KeysWindow w;
  w.window->makeKeyAndOrderFront();
  ASSERT_TRUE(waitShown(*w.window));
  const std::string xid = std::to_string(host()->nativeWindowId(*w.window));
  ASSERT_EQ(xdotool(w.clickAt(xid, 180, 162)), 0);
  ASSERT_TRUE(until([&] { return w.window->firstResponder() == w.user.get(); }));

  ASSERT_EQ(typed("vpn.example.com"), 0);
  ASSERT_TRUE(until([&] { return w.user->stringValue() == "vpn.example.com"; })) << w.user->stringValue();
  // Home goes to the start and Control+Right to the end of the first word, so the digit typed next
  // lands between "vpn" and the dot.
  ASSERT_EQ(keys({"Home", "ctrl+Right"}), 0);
  ASSERT_EQ(typed("1"), 0);
  EXPECT_TRUE(until([&] { return w.user->stringValue() == "vpn1.example.com"; })) << w.user->stringValue();
  // Selects from the caret, which is behind "vpn1", to the end of the line, so the cut takes
  // ".example.com" and nothing else.
  ASSERT_EQ(keys({"shift+End", "ctrl+x"}), 0);
  EXPECT_TRUE(until([&] { return w.user->stringValue() == "vpn1"; })) << w.user->stringValue();
  // One undo brings back the cut text but must keep the digit typed before it.
  ASSERT_EQ(keys({"ctrl+z"}), 0);
  EXPECT_TRUE(until([&] { return w.user->stringValue() == "vpn1.example.com"; })) << w.user->stringValue();
  // A click at the field's left end puts the caret before the text.
  ASSERT_EQ(xdotool(w.clickAt(xid, 23, 162)), 0);
  ASSERT_EQ(typed("x"), 0);
  EXPECT_TRUE(until([&] { return w.user->stringValue() == "xvpn1.example.com"; })) << w.user->stringValue();
  // With everything selected, the next typed text replaces the old value instead of adding to it.
  ASSERT_EQ(keys({"ctrl+a"}), 0);
  ASSERT_EQ(typed("alice"), 0);
  EXPECT_TRUE(until([&] { return w.user->stringValue() == "alice"; })) << w.user->stringValue();

  ASSERT_EQ(keys({"Tab"}), 0);
  EXPECT_TRUE(until([&] { return w.window->firstResponder() == w.secret.get(); }));
  ASSERT_EQ(typed("pw"), 0);
  EXPECT_TRUE(until([&] { return w.secret->stringValue() == "pw"; }));
  // Tab reaches the checkbox and Space switches it on; the focus must remain there afterwards.
  ASSERT_EQ(keys({"Tab", "space"}), 0);
  EXPECT_TRUE(until([&] { return w.remember->state() == ControlState::on; }));
  EXPECT_EQ(w.window->firstResponder(), w.remember.get());
  // The first Tab reaches Cancel and the second OK. Space presses the button with the focus, so
  // cancels stays at 0.
  ASSERT_EQ(keys({"Tab", "Tab", "space"}), 0);
  EXPECT_TRUE(until([&] { return w.oks == 1; }));
  EXPECT_EQ(w.window->firstResponder(), w.ok.get());
  ASSERT_EQ(keys({"shift+Tab"}), 0);
  EXPECT_TRUE(until([&] { return w.window->firstResponder() == w.cancel.get(); }));
  EXPECT_EQ(w.cancels, 0);
  // Cancel has the focus, yet Return belongs to the default button, so it is OK that counts a
  // second press.
  ASSERT_EQ(keys({"Return"}), 0);
  EXPECT_TRUE(until([&] { return w.oks == 2; }));
  ASSERT_EQ(keys({"Escape"}), 0);
  EXPECT_TRUE(until([&] { return w.cancels == 1; }));
  EXPECT_TRUE(w.window->isVisible());  // Escape goes to the cancel button, not the window

  // A sheet takes Return for its default button and Escape for Cancel.
  for (long expected : {1000L, 1001L}) {
    // A new window for each pass, as the first pass ends its sheet by Return and the second by
    // Escape.
    KeysWindow sheet;
    long response = 0;
    // Replaces the counting action, so a press on the sheet ends it with a code of its own: 1000
    // from OK and 1001 from Cancel.
    sheet.ok->setAction([&](Control&) { w.window->endSheet(*sheet.window, 1000); });
    sheet.cancel->setAction([&](Control&) { w.window->endSheet(*sheet.window, 1001); });
    w.window->beginSheet(*sheet.window, [&](long r) { response = r; });
    ASSERT_TRUE(waitShown(*sheet.window));
    const std::string sheetId = std::to_string(host()->nativeWindowId(*sheet.window));
    // The sheet covers the window: a point of its field the pointer is not at yet (a move
    // with --sync waits for the pointer to move).
    ASSERT_EQ(xdotool(sheet.clickAt(sheetId, expected == 1000 ? 170 : 190, 162)), 0);
    ASSERT_TRUE(until([&] { return sheet.window->firstResponder() == sheet.user.get(); }));
    ASSERT_EQ(keys({expected == 1000 ? "Return" : "Escape"}), 0);
    EXPECT_TRUE(until([&] { return response == expected; })) << response;
  }
  // The counts from before the sheets are unchanged, which shows that the sheets' keys did not
  // also press the buttons of the window underneath.
  EXPECT_EQ(w.oks, 2);
  EXPECT_EQ(w.cancels, 1);

  // Control+W closes the window; Escape closes one that closes on it.
  ASSERT_EQ(xdotool(w.clickAt(xid, 200, 162)), 0);
  ASSERT_EQ(keys({"ctrl+w"}), 0);
  EXPECT_TRUE(until([&] { return !w.window->isVisible(); }));
  KeysWindow settings;
  settings.window->setClosesOnEscape(true);
  // The Cancel button would answer Escape first, as seen above, so it is taken out to let the key
  // reach the window.
  settings.cancel->removeFromSuperview();
  settings.window->makeKeyAndOrderFront();
  ASSERT_TRUE(waitShown(*settings.window));
  // The x differs from the last click's 200 because this window opens at the same place, and a
  // synced move waits until the pointer has really moved.
  ASSERT_EQ(xdotool(settings.clickAt(std::to_string(host()->nativeWindowId(*settings.window)), 210, 162)), 0);
  ASSERT_EQ(keys({"Escape"}), 0);
  EXPECT_TRUE(until([&] { return !settings.window->isVisible(); }));
}

TEST_F(LiveHostTest, FileChooserAnsweredFromTheKeyboardReturnsTheFile) {
  // mkdtemp() writes the chosen name over the X characters, so this must be a writable array and
  // not a pointer to a literal.
  char dir[] = "/tmp/tamberlyn-open-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::filesystem::path file = std::filesystem::path(dir) / "office.ovpn";
  { std::ofstream(file) << "client\n"; }
  auto panel = OpenPanel::openPanel();
  // The worker finds the dialog by this title, so the two strings must agree.
  panel->setTitle("Choose a configuration");
  panel->setDirectoryURL(std::filesystem::path(dir));
  std::string program = findProgram("xdotool");
  // Checked while no thread exists yet, so that the assertion can return without leaving one
  // unjoined.
  ASSERT_FALSE(program.empty());
  std::thread keys([&] {
    // Waits until a window with the title exists and then gives it the focus, so the keys that
    // follow reach the dialog.
    runToEnd({program, "search", "--sync", "--name", "Choose a configuration", "windowfocus", "--sync"});
    std::this_thread::sleep_for(300ms);
    // Control+L opens the GTK chooser's location entry, where a full path can be typed.
    runToEnd({program, "key", "--delay", "100", "ctrl+l"});
    runToEnd({program, "type", "--delay", "20", file.string()});
    // Gives the chooser time to take in the typed path before Return accepts it.
    std::this_thread::sleep_for(300ms);
    runToEnd({program, "key", "Return"});
  });
  // Blocks this thread until the dialog is answered, which is why the keys have to come from the
  // worker.
  long response = panel->runModal();
  keys.join();
  EXPECT_EQ(response, ModalResponse::ok);
  EXPECT_EQ(panel->urls(), std::vector<std::filesystem::path>{file});
  std::filesystem::remove_all(dir);
}

namespace {

struct Leaf {
  std::string name;
};

// An outline of two connections that takes file URLs dropped from elsewhere.
struct DropWindow {
  std::shared_ptr<platform::Window> window =
      std::make_shared<platform::Window>(Rect(100, 300, 300, 200), WindowStyleMask::titled);
  std::shared_ptr<OutlineView> outline = std::make_shared<OutlineView>(Rect(0, 0, 300, 200));
  std::vector<std::shared_ptr<Leaf>> leaves{std::make_shared<Leaf>(Leaf{"Home"}), std::make_shared<Leaf>(Leaf{"Office"})};
  std::vector<std::filesystem::path> dropped;
  // Starts at -2, since -1 is a real result that means a drop onto an item rather than between
  // rows.
  int index = -2;

  DropWindow() {
    window->setTitle("Connections");
    outline->addTableColumn(std::make_shared<TableColumn>("name", 280));
    auto& ds = outline->dataSource();
    // A flat list: the empty root item has the leaves as children, and a leaf has none.
    ds.numberOfChildrenOfItem = [this](OutlineView&, const OutlineItem& item) { return item ? 0 : int(leaves.size()); };
    ds.child = [this](OutlineView&, int i, const OutlineItem&) -> OutlineItem { return leaves[size_t(i)]; };
    ds.isItemExpandable = [](OutlineView&, const OutlineItem&) { return false; };
    ds.objectValueFor = [](OutlineView&, TableColumn*, const OutlineItem& item) -> std::any { return item.get<Leaf>()->name; };
    // Takes just drags that have no source inside this application and carry file URLs. A drag
    // from one of its own views is turned down here.
    ds.validateDrop = [](OutlineView&, const DraggingInfo& info, const OutlineItem&, int) -> unsigned {
      return !info.draggingSource && info.draggingPasteboard->canReadFileURLs() ? DragOperation::copy : DragOperation::none;
    };
    ds.acceptDrop = [this](OutlineView&, const DraggingInfo& info, const OutlineItem&, int childIndex) {
      // Keeps both the files and the child index, so that a test can check what arrived and where.
      // Returning false for an empty list reports the drop as not taken.
      dropped = info.draggingPasteboard->readFileURLs();
      index = childIndex;
      return !dropped.empty();
    };
    outline->registerForDraggedTypes({PasteboardType::fileURL});
    // Rows of 20 put the first leaf at y 0 to 20 and the second at 20 to 40, which the drag tests
    // use for aiming.
    outline->setRowHeight(20);
    window->contentView()->addSubview(outline);
    outline->reloadData();
  }
};

void offerFile(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  // The list ends with a null pointer, as GTK expects. The first entry has an encoded space and
  // the second is no file, so the receiver has to both decode and filter.
  const gchar* uris[] = {"file:///tmp/dropped%20one.ovpn", "https://example.org/not-a-file", nullptr};
  gtk_selection_data_set_uris(data, const_cast<gchar**>(uris));
}

}  // namespace

TEST_F(LiveHostTest, AFileDraggedFromAnotherWindowDropsOnTheOutlineAsAFileURL) {
  DropWindow w;
  w.window->makeKeyAndOrderFront();
  ASSERT_TRUE(waitShown(*w.window));
  // The other window: a plain GTK drag source offering a file and a web link.
  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // Placed to the right of the outline's window, which ends at x 400, so that neither window
  // covers the other.
  gtk_window_move(GTK_WINDOW(other), 600, 100);
  gtk_window_set_default_size(GTK_WINDOW(other), 120, 80);
  GtkWidget* source = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(other), source);
  GtkTargetEntry uriList{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(source, GDK_BUTTON1_MASK, &uriList, 1, GDK_ACTION_COPY);
  // GTK calls offerFile when the receiving side asks for the data, not when the drag starts.
  g_signal_connect(source, "drag-data-get", G_CALLBACK(offerFile), nullptr);
  gtk_widget_show_all(other);
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return gtk_widget_get_mapped(other); }, 5s));
  RunLoop::main().runUntil([] { return false; }, 300ms);
  int ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(source), &ox, &oy);
  // The middle of the second row, taken from the outline to the window, the screen and finally the
  // root coordinates that xdotool uses.
  Point target = host()->toRoot(w.window->convertPointToScreen(w.outline->convertPointTo({150, 30}, nullptr)));

  auto move = [&](double x, double y) {
    return xdotool({"mousemove", "--sync", std::to_string(int(x)), std::to_string(int(y))});
  };
  // The source is 120 by 80, so this point is well inside it when the button goes down.
  ASSERT_EQ(move(ox + 40, oy + 40), 0);
  ASSERT_EQ(xdotool({"mousedown", "1"}), 0);
  // GTK begins a drag only after the pointer has moved some way with the button held. Small steps
  // with the loop running in between let both windows handle the motion; the tenth step lands
  // exactly on the target.
  for (int step = 1; step <= 10; ++step) {
    move(ox + 40 + (target.x - ox - 40) * step / 10.0, oy + 40 + (target.y - oy - 40) * step / 10.0);
    RunLoop::main().runUntil([] { return false; }, 50ms);
  }
  // Lets the receiving side answer the last motion before the button is released.
  RunLoop::main().runUntil([] { return false; }, 200ms);
  ASSERT_EQ(xdotool({"mouseup", "1"}), 0);
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return !w.dropped.empty(); }, 5s));
  // The encoded space is decoded and the web link is left out.
  EXPECT_EQ(w.dropped, std::vector<std::filesystem::path>{"/tmp/dropped one.ovpn"});
  EXPECT_EQ(w.index, -1);  // onto the second row's item
  gtk_widget_destroy(other);
  w.window->orderOut();
}

TEST_F(LiveHostTest, ANativeChildViewKeepsItsWidgetAtTheViewsFrameAndVisibility) {
  auto window = std::make_shared<platform::Window>(Rect(100, 300, 300, 200), WindowStyleMask::titled);
  GtkWidget* entry = gtk_entry_new();
  // A new GTK widget has a floating reference. g_object_ref_sink() turns it into one that the
  // shared_ptr owns and releases, so the entry outlives any window it is placed in.
  auto native = std::make_shared<NativeView>(Rect(20, 30, 200, 40),
                                             std::shared_ptr<void>(g_object_ref_sink(entry), g_object_unref));
  window->contentView()->addSubview(native);
  window->makeKeyAndOrderFront();
  ASSERT_TRUE(waitShown(*window));
  // Window coordinates are y up: the view's top is 200 - 70 = 130 pixels from the top.
  auto placedAt = [&](int x, int y, int w, int h) {
    return RunLoop::main().runUntil([&] {
      // Reads the real widget's position and size until they match, because GTK allocates them
      // during its own layout pass and not at once.
      GtkAllocation a;
      gtk_widget_get_allocation(entry, &a);
      return gtk_widget_get_mapped(entry) && a.x == x && a.y == y && a.width == w && a.height == h;
    }, 5s);
  };
  EXPECT_TRUE(placedAt(20, 130, 200, 40));
  native->setFrame({40, 100, 180, 40});
  // The view's top is now at 100 + 40 = 140, so the entry belongs 200 - 140 = 60 pixels from the
  // top.
  EXPECT_TRUE(placedAt(40, 60, 180, 40));
  native->setHidden(true);
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return !gtk_widget_get_visible(entry); }, 5s));
  // Leaving the tree takes the widget out of the window, and the window going away leaves it whole.
  native->removeFromSuperview();
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return gtk_widget_get_parent(entry) == nullptr; }, 5s));
  // Shown again before it moves to the next window, as the check there also requires the widget to
  // be mapped.
  native->setHidden(false);
  auto other = std::make_shared<platform::Window>(Rect(450, 300, 300, 200), WindowStyleMask::titled);
  other->contentView()->addSubview(native);
  other->makeKeyAndOrderFront();
  ASSERT_TRUE(waitShown(*other));
  EXPECT_TRUE(placedAt(40, 60, 180, 40));
  // The view is still inside this window when it is destroyed, so the widget must be taken out in
  // time rather than destroyed with it.
  other.reset();
  // The view's own reference keeps the entry alive, and having no parent means that it could be
  // placed again.
  EXPECT_TRUE(GTK_IS_ENTRY(native->nativeWidget()));
  EXPECT_EQ(gtk_widget_get_parent(entry), nullptr);
  window.reset();
}

TEST_F(LiveHostTest, ARowDraggedWithinTheOutlineArrivesAsAnInternalDrag) {
  DropWindow w;
  const std::string rowType = "tamberlynprefsconnection";
  // Registers the outline for the private row type along with files, so that one outline receives
  // both kinds of drag.
  w.outline->registerForDraggedTypes({rowType, PasteboardType::fileURL});
  std::string moved;
  // Supplies the data when a drag of rows starts: the name of the first dragged leaf under the
  // private type.
  w.outline->dataSource().writeItems = [&](OutlineView&, const std::vector<OutlineItem>& items, Pasteboard& pb) {
    pb.declareTypes({rowType}, &w);
    return pb.setString(items.front().get<Leaf>()->name, rowType);
  };
  // The file validator is copied before its slot is overwritten, so that the new one can pass
  // foreign drags on to it.
  auto files = w.outline->dataSource().validateDrop;
  w.outline->dataSource().validateDrop = [&, files](OutlineView& o, const DraggingInfo& info, const OutlineItem& item,
                                                    int index) -> unsigned {
    // A row of our own may be dropped between rows, where the item is empty, but not onto another
    // row.
    if (info.draggingSource == w.outline.get()) return item ? DragOperation::none : DragOperation::move;
    return files(o, info, item, index);
  };
  w.outline->dataSource().acceptDrop = [&](OutlineView&, const DraggingInfo& info, const OutlineItem&, int index) {
    // Replaces the file handler altogether, so in this test a drop from elsewhere is refused.
    if (info.draggingSource != w.outline.get()) return false;
    moved = info.draggingPasteboard->stringForType(rowType).value_or("?") + " to " + std::to_string(index);
    return true;
  };
  w.window->makeKeyAndOrderFront();
  ASSERT_TRUE(waitShown(*w.window));
  auto root = [&](Point inOutline) { return host()->toRoot(w.window->convertPointToScreen(w.outline->convertPointTo(inOutline, nullptr))); };
  // The two rows end at y 40, so y 60 lies in the empty space underneath.
  Point from = root({150, 10}), to = root({150, 60});  // the first row, then below both rows
  auto move = [&](Point p) { return xdotool({"mousemove", "--sync", std::to_string(int(p.x)), std::to_string(int(p.y))}); };
  ASSERT_EQ(move(from), 0);
  ASSERT_EQ(xdotool({"mousedown", "1"}), 0);
  // As in the drag between windows, the pointer moves in steps with the loop running, so that the
  // drag can start and follow it.
  for (int step = 1; step <= 8; ++step) {
    move({from.x, from.y + (to.y - from.y) * step / 8.0});
    RunLoop::main().runUntil([] { return false; }, 50ms);
  }
  RunLoop::main().runUntil([] { return false; }, 200ms);
  ASSERT_EQ(xdotool({"mouseup", "1"}), 0);
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return !moved.empty(); }, 5s));
  // The index 2 is the position behind the last of the two rows, so the drop means moving the row
  // to the end.
  EXPECT_EQ(moved, "Home to 2");
  w.window->orderOut();
}
