// Windows and panels. A window shows one view tree (its content view) at a frame in screen
// coordinates (points, y up); window coordinates have their origin at the content's bottom-left
// corner. The frame is the content rectangle: a live host adds the desktop's decorations
// outside it. Which windows are on screen, their order and the key window are kept by the
// Application; the host (headless or live) only shows them. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Appearance.hpp"
#include "platform/ui/Color.hpp"
#include "platform/ui/Event.hpp"
#include "platform/ui/Geometry.hpp"
#include "platform/ui/View.hpp"

namespace platform {

// Raw values as the layout code quotes them.
namespace WindowStyleMask {
inline constexpr unsigned borderless = 0;
inline constexpr unsigned titled = 1;
inline constexpr unsigned closable = 2;
inline constexpr unsigned miniaturizable = 4;
inline constexpr unsigned resizable = 8;
inline constexpr unsigned utilityWindow = 16;
inline constexpr unsigned nonactivatingPanel = 128;
inline constexpr unsigned fullSizeContentView = 1u << 15;
}  // namespace WindowStyleMask

// Levels; higher levels stand in front of lower ones.
namespace WindowLevel {
inline constexpr int normal = 0;
inline constexpr int floating = 3;
inline constexpr int modalPanel = 8;
inline constexpr int mainMenu = 24;
inline constexpr int status = 25;
inline constexpr int popUpMenu = 101;
}  // namespace WindowLevel

// The level for a level key as the layout code names them (4 normal, 5 floating, 8 main menu,
// 9 status, 10 modal panel, 11 pop-up menu); unknown keys give the normal level.
int windowLevelForKey(int key);

class Toolbar;
class Window;
enum class WindowToolbarStyle;

// What a window asks of whoever looks after it; every callback is optional.
struct WindowDelegate {
  std::function<bool(Window&)> windowShouldClose;
  std::function<void(Window&)> windowWillClose;
  std::function<void(Window&)> windowDidBecomeKey;
  std::function<void(Window&)> windowDidResignKey;
  std::function<void(Window&)> windowDidResize;
  // A resize by the user: the size it proposes in, the size to take out.
  std::function<Size(Window&, Size proposed)> windowWillResize;
  // Whether zooming to `newFrame` may go ahead.
  std::function<bool(Window&, const Rect& newFrame)> windowShouldZoom;
};

// Changes a window makes through its animator inside an animation group.
class WindowAnimator {
 public:
  explicit WindowAnimator(Window& window) : window_(window) {}
  void setAlphaValue(double alpha);
  void setFrame(const Rect& frame, bool display = true);

 private:
  Window& window_;
};

class Window : public std::enable_shared_from_this<Window> {
 public:
  Window(Rect contentRect, unsigned styleMask, bool defer = false);
  virtual ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // A number unique among live windows, as the desktop would identify it.
  int windowNumber() const { return number_; }
  virtual bool isPanel() const { return false; }

  unsigned styleMask() const { return styleMask_; }
  void setStyleMask(unsigned mask);
  const std::string& title() const { return title_; }
  void setTitle(std::string title);
  bool titleVisible() const { return titleVisible_; }
  void setTitleVisible(bool v) { titleVisible_ = v; }
  bool titlebarAppearsTransparent() const { return titlebarTransparent_; }
  void setTitlebarAppearsTransparent(bool t) { titlebarTransparent_ = t; }

  // Content.
  const std::shared_ptr<View>& contentView() const { return contentView_; }
  // What the window shows: its content view, or a view holding the toolbar across the top and
  // the content view below it. Hosts draw and hit-test this one.
  View& frameView() const { return frameView_ ? *frameView_ : *contentView_; }
  const std::shared_ptr<Toolbar>& toolbar() const { return toolbar_; }
  void setToolbar(std::shared_ptr<Toolbar> toolbar);
  WindowToolbarStyle toolbarStyle() const { return toolbarStyle_; }
  void setToolbarStyle(WindowToolbarStyle style);
  void setContentView(std::shared_ptr<View> view);
  Size contentSize() const { return frame_.size; }
  void setContentSize(Size size);
  Size contentMinSize() const { return minSize_; }
  void setContentMinSize(Size s) { minSize_ = s; }
  Size contentMaxSize() const { return maxSize_; }
  void setContentMaxSize(Size s) { maxSize_ = s; }

  // Geometry, in screen coordinates. Sizes are kept within the minimum and maximum.
  Rect frame() const { return frame_; }
  void setFrame(const Rect& frame, bool display = true, bool animate = false);
  void setFrameOrigin(Point origin) { setFrame({origin, frame_.size}); }
  void setFrameTopLeftPoint(Point topLeft) { setFrameOrigin({topLeft.x, topLeft.y - frame_.size.height}); }
  // Puts the window in the middle of the main screen's visible frame, a little above centre.
  void center();
  Point convertPointFromScreen(Point p) const { return {p.x - frame_.origin.x, p.y - frame_.origin.y}; }
  Point convertPointToScreen(Point p) const { return {p.x + frame_.origin.x, p.y + frame_.origin.y}; }
  Rect convertRectToScreen(const Rect& r) const { return {convertPointToScreen(r.origin), r.size}; }
  Rect convertRectFromScreen(const Rect& r) const { return {convertPointFromScreen(r.origin), r.size}; }
  // The pointer in window coordinates.
  Point mouseLocationOutsideOfEventStream() const;

  // Looks.
  double alphaValue() const { return alpha_; }
  void setAlphaValue(double alpha);
  bool isOpaque() const { return opaque_; }
  void setOpaque(bool o) { opaque_ = o, attributesChanged(); }
  const Color& backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(const Color& c) { backgroundColor_ = c, attributesChanged(); }
  bool hasShadow() const { return hasShadow_; }
  void setHasShadow(bool s) { hasShadow_ = s, attributesChanged(); }
  void invalidateShadow() { attributesChanged(); }
  const std::optional<Appearance>& appearance() const { return appearance_; }
  void setAppearance(std::optional<Appearance> appearance);

  // Behaviour.
  int level() const { return level_; }
  void setLevel(int level);
  bool ignoresMouseEvents() const { return ignoresMouseEvents_; }
  void setIgnoresMouseEvents(bool i) { ignoresMouseEvents_ = i, attributesChanged(); }
  bool isMovable() const { return movable_; }
  void setMovable(bool m) { movable_ = m; }
  bool hidesOnDeactivate() const { return hidesOnDeactivate_; }
  void setHidesOnDeactivate(bool h) { hidesOnDeactivate_ = h; }
  bool isReleasedWhenClosed() const { return releasedWhenClosed_; }
  void setReleasedWhenClosed(bool r) { releasedWhenClosed_ = r; }
  virtual bool canBecomeKeyWindow() const;
  virtual bool canBecomeMainWindow() const;
  WindowDelegate& delegate() { return delegate_; }
  // Whether the window shows that it can be resized; what a pane switch turns on and off.
  bool showsResizeIndicator() const { return showsResizeIndicator_; }
  void setShowsResizeIndicator(bool s) { showsResizeIndicator_ = s, attributesChanged(); }

  // What the user's resize to `proposed` ends in: the delegate may change the size; the top
  // edge stays where the user put it. Hosts call it and show the result.
  Rect frameForUserResize(const Rect& proposed);
  // Zooms to the main screen's visible frame, or back to the frame before; asks the delegate
  // first. Returns whether the frame changed.
  bool performZoom();
  bool isZoomed() const { return unzoomedFrame_.has_value(); }

  // Ordering.
  bool isVisible() const { return visible_; }
  bool isKeyWindow() const;
  void makeKeyWindow();
  void makeKeyAndOrderFront();
  void orderFront();
  void orderFrontRegardless() { orderFront(); }
  void orderOut();
  void orderWindow(WindowOrderingMode place, const Window* relativeTo);
  // Child windows stay in front of their parent, move with it and leave the screen with it.
  void addChildWindow(Window& child, WindowOrderingMode place);
  void removeChildWindow(Window& child);
  Window* parentWindow() const { return parent_; }
  const std::vector<Window*>& childWindows() const { return children_; }

  // Sheets: `sheet` is attached to this window at its top centre, moves with it and takes the
  // keyboard; this window takes no clicks or keys until endSheet, other windows do. No nested
  // loop runs: beginSheet returns at once, the completion gets endSheet's response later. A
  // window carries one sheet at a time; a second beginSheet while one is up is ignored.
  void beginSheet(Window& sheet, std::function<void(long response)> completion = {});
  void endSheet(Window& sheet, long response = -1000);
  Window* attachedSheet() const { return sheet_; }
  Window* sheetParent() const { return sheetParent_; }
  bool isSheet() const { return sheetParent_ != nullptr; }

  // Position among the windows on screen, front to back from 0; -1 when not on screen.
  int orderedIndex() const;
  // Asks the delegate, then closes.
  void performClose();
  // Tells the delegate the window will close and orders it out.
  void close();

  // The default button gets Return: a Button whose key equivalent is "\r" does that by itself.
  View* firstResponder() const;
  bool makeFirstResponder(View* view);
  // The views Tab stops at, in reading order (rows top to bottom, each left to right): shown
  // views that can become key views.
  std::vector<View*> keyViewLoop() const;
  // Moves the first responder to the next (or previous) view of the loop, wrapping around.
  void selectNextKeyView();
  void selectPreviousKeyView();
  // Whether Escape, reaching the window unhandled, closes it as Control+W does.
  bool closesOnEscape() const { return closesOnEscape_; }
  void setClosesOnEscape(bool c) { closesOnEscape_ = c; }
  // A key no view took: Tab and Shift+Tab move through the key view loop, Control (or
  // Command) with W closes a closable window, Escape one that closes on it, and Escape in a
  // sheet presses its button titled "Cancel". True when used.
  bool performWindowKey(const Event& e);

  // Events from the Application: mouse events go to the view under the pointer (the one that
  // took a mouse-down keeps the drags and the mouse-up), keys to the first responder.
  virtual void sendEvent(const Event& event);
  // Reports entering and leaving tracking areas for a pointer at `location` (window
  // coordinates); the Application calls it for every window on screen as the pointer moves.
  void updateTrackingAreas(Point location, const Event& cause);

  // Repainting: true when something in the tree needs drawing. The host clears it.
  bool needsDisplay() const;
  void display();
  void displayIfNeeded();

  WindowAnimator animator() { return WindowAnimator(*this); }

  // A view of the tree, for hosts and tests.
  View* viewAt(Point locationInWindow) const;

 protected:
  void attributesChanged();

 private:
  friend class Application;
  void setVisibleFlag(bool v) { visible_ = v; }

  int number_;
  unsigned styleMask_;
  std::string title_;
  bool titleVisible_ = true;
  bool titlebarTransparent_ = false;
  std::shared_ptr<View> contentView_;
  std::shared_ptr<View> frameView_;
  std::shared_ptr<Toolbar> toolbar_;
  WindowToolbarStyle toolbarStyle_{};
  Rect frame_;
  Size minSize_;
  Size maxSize_{1e300, 1e300};
  double alpha_ = 1;
  bool opaque_ = true;
  Color backgroundColor_ = Color::windowBackgroundColor();
  bool hasShadow_ = true;
  std::optional<Appearance> appearance_;
  int level_ = WindowLevel::normal;
  bool ignoresMouseEvents_ = false;
  bool movable_ = true;
  bool hidesOnDeactivate_ = false;
  bool releasedWhenClosed_ = false;
  bool visible_ = false;
  bool closing_ = false;
  bool showsResizeIndicator_ = true;
  bool closesOnEscape_ = false;
  std::optional<Rect> unzoomedFrame_;
  Window* parent_ = nullptr;
  std::vector<Window*> children_;
  Window* sheet_ = nullptr;
  Window* sheetParent_ = nullptr;
  std::function<void(long)> sheetCompletion_;
  WindowDelegate delegate_;
  std::weak_ptr<View> mouseTarget_;
  bool rightButton_ = false;
};

// A window for auxiliary roles: menus, palettes, alerts. A non-activating panel takes the
// keyboard without bringing the application forward.
class Panel : public Window {
 public:
  using Window::Window;
  bool isPanel() const override { return true; }
  bool isFloatingPanel() const { return floating_; }
  void setFloatingPanel(bool f);
  bool becomesKeyOnlyIfNeeded() const { return keyOnlyIfNeeded_; }
  void setBecomesKeyOnlyIfNeeded(bool b) { keyOnlyIfNeeded_ = b; }

 private:
  bool floating_ = false;
  bool keyOnlyIfNeeded_ = false;
};

}  // namespace platform
