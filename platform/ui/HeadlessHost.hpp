// Shows a view tree without a display: renders it to PNG at scale 1 or 2, dumps it as text for
// assertions, and delivers injected mouse and key events the way a window would. Main thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/Color.hpp"
#include "platform/ui/Event.hpp"
#include "platform/ui/Image.hpp"
#include "platform/ui/View.hpp"

typedef struct _cairo cairo_t;

namespace platform {

class HeadlessHost {
 public:
  explicit HeadlessHost(std::shared_ptr<View> root);

  View& root() const { return *root_; }

  // Lays out and draws the tree over `background` (the window background when not given;
  // clearColor for a transparent image).
  static std::shared_ptr<Image> renderView(View& view, double scale = 1,
                                           std::optional<Color> background = std::nullopt);
  std::shared_ptr<Image> render(double scale = 1, std::optional<Color> background = std::nullopt) const;
  // Draws the tree into a cairo context whose user space is the view's frame size in points,
  // y down, origin top-left (a window's drawing area).
  // `background`, when given, is painted (SOURCE) over everything the context's clip lets
  // through before the tree draws, or as it draws (GraphicsContext::setPendingBackground).
  static void drawView(View& view, cairo_t* cr, std::optional<RGBA> background = std::nullopt);
  bool writePNG(const std::filesystem::path& path, double scale = 1) const;

  // One line per view: class, frame, flags, accessibility label and the view's own words,
  // indented two spaces per level.
  static std::string dumpTree(const View& view);
  std::string dumpTree() const { return dumpTree(*root_); }

  // Resizes the root as a window's content view is resized (autoresizing runs).
  void resize(Size size);
  void setSystemAppearance(Appearance appearance);

  // Events, at points in window coordinates. The view that took the mouse-down gets the drags
  // and the mouse-up, wherever they happen.
  View* viewAt(Point p) const;
  void mouseDown(Point p, std::uint32_t modifiers = 0);
  void mouseDragged(Point p, std::uint32_t modifiers = 0);
  void mouseUp(Point p, std::uint32_t modifiers = 0);
  void click(Point p, std::uint32_t modifiers = 0);
  void rightClick(Point p, std::uint32_t modifiers = 0);
  // Presses in quick succession at one place count up: a second click is a double click.
  void doubleClick(Point p, std::uint32_t modifiers = 0) { click(p, modifiers), click(p, modifiers); }
  void mouseMoved(Point p);
  void scrollWheel(Point p, double deltaX, double deltaY);
  // A key goes to the first responder, else to the root; unhandled, it is offered to the
  // tree's key equivalents.
  void keyDown(std::uint16_t keyCode, std::string characters = {}, std::uint32_t modifiers = 0);
  void typeText(const std::string& text);
  void pressReturn() { keyDown(KeyCode::returnKey, "\r"); }
  void pressEscape() { keyDown(KeyCode::escape, "\033"); }

  double timestamp() const { return timestamp_; }
  void advanceTime(double seconds) { timestamp_ += seconds; }

 private:
  Event makeEvent(Event::Type type, Point p, std::uint32_t modifiers);

  std::shared_ptr<View> root_;
  std::weak_ptr<View> mouseTarget_;
  ClickCounter clicks_;
  double timestamp_ = 1000;
};

}  // namespace platform
