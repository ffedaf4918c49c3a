/*
 * Stands in for a window around a view tree: it draws the tree into a bitmap, prints it as text
 * and feeds it events by direct calls. Rendering lays the view out first, then draws it through a
 * GraphicsContext set up for the view's own axes. Injected events are built in one place, which
 * moves a private clock forward and counts clicks, so the order of calls shapes what the views
 * see. A mouse-down picks the view that later drags and the release go to, while keys go to the
 * first responder or the root.
 */
#include "platform/ui/HeadlessHost.hpp"

#include <cairo.h>

#include <cstdio>
#include <sstream>

#include "platform/ui/Application.hpp"
#include "platform/ui/GraphicsContext.hpp"

namespace platform {

namespace {

// %g keeps six significant digits and drops trailing zeros, so 100.0 prints as 100 and 12.50 as
// 12.5.
std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

void dumpInto(std::ostringstream& out, const View& view, int depth) {
  out << std::string(static_cast<size_t>(depth) * 2, ' ') << view.className();
  Rect f = view.frame();
  out << " (" << number(f.x()) << ", " << number(f.y()) << ", " << number(f.width()) << ", "
      << number(f.height()) << ")";
  if (view.isHidden()) out << " hidden";
  if (view.isFlipped()) out << " flipped";
  if (!view.identifier().empty()) out << " id=" << view.identifier();
  if (!view.accessibilityLabel().empty()) {
    std::string quoted = "\"";
    // Quotes inside the label are escaped so that they can't be taken for its end.
    for (char c : view.accessibilityLabel()) quoted += (c == '"' ? std::string("\\\"") : std::string(1, c));
    out << " label=" << quoted << "\"";
  }
  out << view.dumpAttributes() << "\n";
  for (const auto& sub : view.subviews()) dumpInto(out, *sub, depth + 1);
}

}  // namespace

HeadlessHost::HeadlessHost(std::shared_ptr<View> root) : root_(std::move(root)) {}

std::shared_ptr<Image> HeadlessHost::renderView(View& view, double scale, std::optional<Color> background) {
  view.layoutSubtreeIfNeeded();
  Size size = view.frame().size;
  // Its pixels are all painted: the background first, or around what the first fill covers.
  auto image = Image::bitmap(size, scale, false);
  cairo_surface_t* surface = image->representation(scale);
  cairo_t* cr = cairo_create(surface);
  // Drawing is in points from here on: at scale 2, a 10-point edge covers 20 pixels.
  cairo_scale(cr, scale, scale);
  RGBA bg = (background ? *background : Color::windowBackgroundColor()).resolved(view.effectiveAppearance());
  drawView(view, cr, bg);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  view.clearNeedsDisplay();
  return image;
}

void HeadlessHost::drawView(View& view, cairo_t* cr, std::optional<RGBA> background) {
  cairo_save(cr);
  GraphicsContext context(cr, view.effectiveAppearance());
  if (background) context.setPendingBackground(*background);
  // Turns y upwards for an unflipped view: with a height of 100, y = 10 lands 90 points below the
  // top.
  if (!view.isFlipped()) {
    context.translate(0, view.frame().height());
    context.scale(1, -1);
  }
  // The bounds origin has to land on the frame's corner, so a view scrolled to (0, 40) shows its
  // content from there.
  Point o = view.bounds().origin;
  context.translate(-o.x, -o.y);
  view.displayIn(context);
  context.prepareToDraw();  // nothing drew
  cairo_restore(cr);
}

std::shared_ptr<Image> HeadlessHost::render(double scale, std::optional<Color> background) const {
  return renderView(*root_, scale, background);
}

bool HeadlessHost::writePNG(const std::filesystem::path& path, double scale) const {
  return render(scale)->writePNG(path, scale);
}

std::string HeadlessHost::dumpTree(const View& view) {
  std::ostringstream out;
  dumpInto(out, view, 0);
  return out.str();
}

void HeadlessHost::resize(Size size) {
  root_->setFrameSize(size);
  root_->layoutSubtreeIfNeeded();
}

void HeadlessHost::setSystemAppearance(Appearance appearance) {
  Appearance::setSystem(appearance);
  root_->refreshEffectiveAppearance();
}

View* HeadlessHost::viewAt(Point p) const { return root_->hitTest(p); }

// Each event is 0.01 later than the last, so the two presses of a double click are 0.02 apart,
// with the first release between them.
Event HeadlessHost::makeEvent(Event::Type type, Point p, std::uint32_t modifiers) {
  timestamp_ += 0.01;
  Event e;
  e.type = type;
  e.locationInWindow = p;
  e.modifierFlags = modifiers;
  e.timestamp = timestamp_;
  clicks_.count(e);
  return e;
}

void HeadlessHost::mouseDown(Point p, std::uint32_t modifiers) {
  Event e = makeEvent(Event::Type::leftMouseDown, p, modifiers);
  View* target = viewAt(p);
  // Cleared before the miss is handled, so a press that hits nothing doesn't leave later drags
  // going to the previous view.
  mouseTarget_.reset();
  if (!target) return;
  auto keep = target->shared_from_this();  // a handler may take the view out of the tree
  mouseTarget_ = keep;
  Application::CurrentEvent current(e);
  keep->mouseDown(e);
}

void HeadlessHost::mouseDragged(Point p, std::uint32_t modifiers) {
  Event e = makeEvent(Event::Type::leftMouseDragged, p, modifiers);
  if (auto target = mouseTarget_.lock()) target->mouseDragged(e);
}

void HeadlessHost::mouseUp(Point p, std::uint32_t modifiers) {
  Event e = makeEvent(Event::Type::leftMouseUp, p, modifiers);
  // The target is locked for the call and forgotten before its handler runs, so a press injected
  // from that handler keeps its own target.
  auto target = mouseTarget_.lock();
  mouseTarget_.reset();
  Application::CurrentEvent current(e);
  if (target) target->mouseUp(e);
}

void HeadlessHost::click(Point p, std::uint32_t modifiers) {
  mouseDown(p, modifiers);
  mouseUp(p, modifiers);
}

void HeadlessHost::rightClick(Point p, std::uint32_t modifiers) {
  View* target = viewAt(p);
  if (!target) return;
  auto keep = target->shared_from_this();
  Event down = makeEvent(Event::Type::rightMouseDown, p, modifiers);
  {
    Application::CurrentEvent current(down);
    target->rightMouseDown(down);
  }
  Event up = makeEvent(Event::Type::rightMouseUp, p, modifiers);
  Application::CurrentEvent current(up);
  target->rightMouseUp(up);
}

void HeadlessHost::mouseMoved(Point p) {
  if (View* target = viewAt(p)) target->shared_from_this()->mouseMoved(makeEvent(Event::Type::mouseMoved, p, 0));
}

void HeadlessHost::scrollWheel(Point p, double deltaX, double deltaY) {
  View* target = viewAt(p);
  if (!target) return;
  Event e = makeEvent(Event::Type::scrollWheel, p, 0);
  e.deltaX = deltaX;
  e.deltaY = deltaY;
  target->shared_from_this()->scrollWheel(e);
}

void HeadlessHost::keyDown(std::uint16_t keyCode, std::string characters, std::uint32_t modifiers) {
  Event e = makeEvent(Event::Type::keyDown, {}, modifiers);
  e.keyCode = keyCode;
  e.characters = std::move(characters);
  View* responder = root_->firstResponder();
  // Held through the call, as the handler may drop the responder from the tree.
  std::shared_ptr<View> keep = responder ? responder->shared_from_this() : root_;
  Application::CurrentEvent current(e);
  keep->keyDown(e);
}

// Sends one key press per UTF-8 character, sized by its lead byte: "é" starts with 0xC3, so two
// bytes go together. Line breaks go as the Return key, the rest with key code 0. substr stops at
// the end of the text if the last character is cut short.
void HeadlessHost::typeText(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    size_t n = 1;
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0xF0) n = 4;
    else if (c >= 0xE0) n = 3;
    else if (c >= 0xC0) n = 2;
    std::string ch = text.substr(i, n);
    if (ch == "\n" || ch == "\r")
      pressReturn();
    else
      keyDown(0, ch);
    i += n;
  }
}

}  // namespace platform
