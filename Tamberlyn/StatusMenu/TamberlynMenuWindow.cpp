/*
 * Keeps a chain of nested menu panels stacked and switched together, and scrolls, masks and
 * outlines the rows inside a panel. The chain is not stored: each step goes from a menu to the row
 * it was opened from, and on to the window of that row's menu. A wheel turn ends in scrollTo,
 * which clears the selection, moves the clip view and then tells the menu. An indicator changes
 * its own frame and its scrollingAvailable flag before it calls updateContentMask, because the
 * scroll view cuts its mask from both indicators' flags.
 */
#include "Tamberlyn/StatusMenu/TamberlynMenuWindow.hpp"

#include <cstdio>

#include "Tamberlyn/StatusMenu/TamberlynMenu.hpp"
#include "Tamberlyn/StatusMenu/TamberlynMenuArrow.hpp"
#include "Tamberlyn/Shell/TamberlynMenuMetrics.hpp"
#include "platform/ui/Animation.hpp"
#include "platform/ui/BezierPath.hpp"
#include "platform/ui/DrawingCaches.hpp"
#include "platform/ui/GraphicsContext.hpp"

namespace tamberlyn {

using platform::Color;
using platform::Point;
using platform::Rect;
namespace Autoresizing = platform::Autoresizing;

namespace {

// Null ends every walk up the chain: the menu has no parent row, the row's menu is gone, or its
// owner is not a TamberlynMenu. The pointer is borrowed from the parent menu, so use it at once
// and do not store it.
TamberlynMenuWindow* parentWindowOf(TamberlynMenu& menu) {
  auto row = menu.parentMenuItem();
  if (!row) return nullptr;
  auto parent = std::dynamic_pointer_cast<TamberlynMenu>(row->superMenu.lock());
  return parent ? parent->menuWindow.get() : nullptr;
}

// Reduces the view's appearance to one of two names, so callers only choose between a light and a
// dark variant.
bool isDark(const platform::View& view) {
  using platform::AppearanceName;
  return view.effectiveAppearance().bestMatch({AppearanceName::aqua, AppearanceName::darkAqua}) ==
         AppearanceName::darkAqua;
}

}  // namespace

// MARK: - The panel

void TamberlynMenuWindow::setIgnoresMouseEventsInChain(bool ignores) {
  setIgnoresMouseEvents(ignores);
  // The walk only goes upwards: called on a second-level panel it switches that panel and the top
  // one, while a third-level submenu keeps its setting.
  auto menu = tamberlynMenu.lock();
  while (menu) {
    TamberlynMenuWindow* parent = parentWindowOf(*menu);
    if (!parent) break;
    parent->setIgnoresMouseEvents(ignores);
    menu = parent->tamberlynMenu.lock();
  }
}

void TamberlynMenuWindow::orderOpenSubmenuWindowAbove() {
  auto menu = tamberlynMenu.lock();
  if (!menu) return;
  auto sub = menu->openTamberlynSubMenu();
  if (!sub || !sub->menuWindow->isVisible() || !isVisible()) return;
  // A smaller index is nearer the front. With this panel at 0 and the submenu at 1 the submenu is
  // raised; when it is already in front nothing is reordered.
  if (orderedIndex() < sub->menuWindow->orderedIndex())
    sub->menuWindow->orderWindow(platform::WindowOrderingMode::above, this);
}

void TamberlynMenuWindow::orderParentMenuWindowsBelow() {
  TamberlynMenuWindow* child = this;
  auto menu = tamberlynMenu.lock();
  while (menu) {
    TamberlynMenuWindow* parent = parentWindowOf(*menu);
    if (!parent) break;
    // A hidden panel is not reordered, but the walk goes on past it to the panels further up.
    if (parent->isVisible() && child->isVisible() && parent->orderedIndex() < child->orderedIndex())
      parent->orderWindow(platform::WindowOrderingMode::below, child);
    // The parent becomes the child of the next step whether or not it moved, so each panel is
    // compared with its direct neighbour in the chain.
    child = parent;
    menu = parent->tamberlynMenu.lock();
  }
}

void TamberlynMenuWindow::sendEvent(const platform::Event& event) {
  // Handling the event can close the menu and drop the last other reference to this window; this
  // one keeps it alive for the ordering calls below.
  auto keep = shared_from_this();
  Panel::sendEvent(event);
  using T = platform::Event::Type;
  // Ordering follows the base handling, so it corrects whatever stacking the click itself
  // produced.
  if (event.type != T::leftMouseDown && event.type != T::leftMouseUp) return;
  orderOpenSubmenuWindowAbove();
  orderParentMenuWindowsBelow();
}

// MARK: - The scroll view

TamberlynMenuScrollView::TamberlynMenuScrollView(Rect frame) : ScrollView(frame) {
  setWantsLayer(true);
  layer().mask = platform::LayerMask{bounds(), 0, Autoresizing::widthSizable | Autoresizing::heightSizable};
}

// Null without a document view or when it is of another type, hence the checks in the callers.
TamberlynMenu* TamberlynMenuScrollView::menu() const { return dynamic_cast<TamberlynMenu*>(documentView()); }

void TamberlynMenuScrollView::updateContentMask() {
  TamberlynMenu* m = menu();
  if (!m) return;
  using Indicator = TamberlynMenuScrollIndicator;
  bool top = m->topScrollIndicator && m->topScrollIndicator->scrollingAvailable;
  bool bottom = m->bottomScrollIndicator && m->bottomScrollIndicator->scrollingAvailable;
  // With a height of 300 and both indicators showing, the mask is 266 high and starts at y 17.
  // With only the top one it is 283 high and starts at 0.
  double height = frame().height() - (top ? Indicator::band : 0) - (bottom ? Indicator::band : 0);
  // The scroll view is not flipped: the top band is the far end of its y axis.
  Rect mask(0, bottom ? Indicator::band : 0, frame().width(), height);
  if (!layer().mask) layer().mask = platform::LayerMask{};
  layer().mask->frame = mask;
  setNeedsDisplay();
}

void TamberlynMenuScrollView::scrollWheel(const platform::Event& e) {
  double step = e.deltaY * -8;
  const double r = standardRowHeight();
  // A small turn still moves a whole row in its direction. With rows 22 high, a deltaY of 1 gives
  // -8 and becomes -22, while -4 gives 32 and stays. Zero stays zero.
  if (step > 0 && step < r) step = r;
  else if (step < 0 && step > -r) step = -r;
  scrollTo(documentVisibleRect().y() + step, false);
}

void TamberlynMenuScrollView::scrollTo(double y, bool immediate) {
  View* doc = documentView();
  if (!doc) return;
  double maxY = doc->frame().height() - documentVisibleRect().height();
  // The order of the clamps matters. A document of 200 in a visible height of 300 gives maxY -100,
  // and the second clamp brings y back to 0.
  if (y > maxY) y = maxY;
  if (y < 0) y = 0;
  // Leaving here keeps the selection when the wheel turns at either end of the document.
  if (y == contentView()->bounds().y()) return;
  TamberlynMenu* m = menu();
  if (m)
    if (auto selected = m->selectedItem()) selected->hideHighlight(true);
  auto clip = contentView();
  if (immediate) {
    clip->scrollToPoint({0, y});
  } else {
    platform::AnimationContext::runAnimationGroup([&](platform::AnimationContext& c) {
      c.setDuration(0);
      clip->animator().setBoundsOrigin({0, y});
    });
  }
  // Our clip view posts no bounds notifications; the menu hears of the move here.
  if (m) m->boundsChangedWithEvent();
}

std::string TamberlynMenuScrollView::dumpAttributes() const {
  std::string s = ScrollView::dumpAttributes();
  if (layer().mask) {
    const Rect& r = layer().mask->frame;
    char buf[80];
    // A finite %g takes at most 13 characters, so the four numbers and the text around them need
    // 66 and fit the buffer.
    std::snprintf(buf, sizeof buf, " mask=(%g, %g, %g, %g)", r.x(), r.y(), r.width(), r.height());
    s += buf;
  }
  return s;
}

// MARK: - The border

TamberlynMenuWindowBorderView::TamberlynMenuWindowBorderView(Rect frame) : View(frame) {
  setAutoresizingMask(Autoresizing::widthSizable | Autoresizing::heightSizable);
  setWantsLayer(true);
  borderLayer.frame = frame;
  borderLayer.cornerRadius = isGlassMenu() ? 12 : 6;
  updateBorderAppearance();
}

void TamberlynMenuWindowBorderView::frameDidChange(platform::Size oldSize) {
  View::frameDidChange(oldSize);
  // The outline follows the view's size.
  borderLayer.frame.size = frame().size;
}

void TamberlynMenuWindowBorderView::updateBorderAppearance() {
  bool contrast = effectiveAppearance().increaseContrast;
  bool dark = isDark(*this);
  // Increased contrast is tested first and so wins over dark: a dark, high-contrast panel gets
  // alpha 0.7, not 0.15.
  if (contrast) borderLayer.lineWidth = 2, borderLayer.strokeColor = Color::white(1, 0.7);
  else if (dark) borderLayer.lineWidth = 2, borderLayer.strokeColor = Color::white(1, 0.15);
  else borderLayer.lineWidth = 1, borderLayer.strokeColor = Color::white(1, 0.1);
  setNeedsDisplay();
}

void TamberlynMenuWindowBorderView::draw(platform::GraphicsContext& context, const Rect&) {
  const MenuBorderLayer& b = borderLayer;
  platform::BezierPath path = platform::BezierPath::roundedRect(b.frame, b.cornerRadius, b.cornerRadius);
  path.setLineWidth(b.lineWidth);
  context.setStrokeColor(b.strokeColor);
  // The stroke lies within half its width of the edges, and of the corners' curves: only those
  // bands are drawn, not the whole panel (the flattened curves stray by a fraction of a pixel).
  const double half = b.lineWidth / 2 + 1;
  const Rect& f = b.frame;
  // The top and bottom bands are deep enough to hold the whole corner curves. For a 200 by 300
  // frame at the origin, radius 6 and line width 2, half is 2 and the inner rectangle is (2, 8,
  // 196, 284).
  const Rect inner(f.minX() + half, f.minY() + b.cornerRadius + half, f.width() - 2 * half,
                   f.height() - 2 * (b.cornerRadius + half));
  // Kept pixels go with the outline they were drawn for; the place (clips, colours, the pixels
  // under them) is compared by the snapshot.
  auto sameOutline = [&](const MenuBorderLayer& o) {
    // A new field of MenuBorderLayer that affects the drawing must be compared here too, or a band
    // would restore outdated pixels.
    return o.frame == b.frame && o.cornerRadius == b.cornerRadius && o.lineWidth == b.lineWidth &&
           o.strokeColor == b.strokeColor;
  };
  context.drawBetween(f.insetBy(-half, -half), inner, [&](int band) {
    std::optional<platform::detail::SnapshotPlace> place;
    // A negative band has no slot in the kept arrays, so it is stroked directly, as is any band
    // while caching is off or no place can be taken.
    if (band >= 0 && platform::detail::drawingCachesEnabled()) place = platform::detail::SnapshotPlace::of(context);
    if (!place) {
      path.stroke(context);
      return;
    }
    platform::detail::ViewSnapshot& kept = keptBands_[static_cast<size_t>(band)];
    MenuBorderLayer& keptFor = keptFor_[static_cast<size_t>(band)];
    // An unused slot has radius 0, which never equals the 6 or 12 set by the constructor, so its
    // first pass goes on to record.
    if (sameOutline(keptFor) && kept.restore(*place, 0)) return;
    kept.begin(*place);
    keptFor = b;
    path.stroke(context);
    kept.end(0);
  });
}

std::string TamberlynMenuWindowBorderView::dumpAttributes() const {
  char buf[48];
  std::snprintf(buf, sizeof buf, " radius=%g lineWidth=%g", borderLayer.cornerRadius, borderLayer.lineWidth);
  return buf + (" stroke=" + borderLayer.strokeColor.description());
}

// MARK: - Scroll indicators

TamberlynMenuScrollIndicator::TamberlynMenuScrollIndicator(IndicatorLocation loc, double width, double height)
    : View(Rect(0, loc == IndicatorLocation::top ? height - 5 : 0, width, 5)), location(loc) {
  bool top = loc == IndicatorLocation::top;
  setAutoresizingMask(Autoresizing::widthSizable | (top ? Autoresizing::minYMargin : Autoresizing::maxYMargin));
  // The arrow is placed for the expanded height of 22: it ends at 15.5 or 14.5, beyond the
  // collapsed 5, and stays hidden until then. Its flexible side margins keep it centred.
  arrowView = std::make_shared<platform::ImageView>(Rect(width * 0.5 - 5, top ? 8.5 : 7.5, 10, 7));
  arrowView->setHidden(true);
  arrowView->setAutoresizingMask(Autoresizing::minXMargin | Autoresizing::maxXMargin);
  addSubview(arrowView);
  updateAppearance();
}

void TamberlynMenuScrollIndicator::showScrolling(TamberlynMenuScrollView& scrollView) {
  if (scrollingAvailable) return;
  scrollingAvailable = true;
  arrowView->setHidden(false);
  setNeedsDisplay();
  Rect f = frame();
  // The outer edge must stay put while the view grows. In a height of 300 the top indicator moves
  // from y 295 to 278 and still ends at 300; the bottom one grows upwards from 0.
  if (location == IndicatorLocation::top) f.origin.y -= band;
  f.size.height = 5 + band;
  setFrame(f);
  if (!trackingArea) {
    using namespace platform::TrackingAreaOptions;
    // Made after setFrame, so that it covers the expanded bounds.
    trackingArea = std::make_shared<platform::TrackingArea>(bounds(), mouseEnteredAndExited | activeAlways);
    addTrackingArea(trackingArea);
    if (platform::Window* w = window()) {
      Point p = convertPoint(w->mouseLocationOutsideOfEventStream(), nullptr);
      // The pointer may already be over the new band, where no entry would be reported, so the
      // state is read once and given to the tracking area as well.
      isActive = bounds().contains(p);
      trackingArea->setInside(isActive);
    }
  }
  scrollView.updateContentMask();
}

void TamberlynMenuScrollIndicator::hideScrolling(TamberlynMenuScrollView& scrollView) {
  if (!scrollingAvailable) return;
  Rect f = frame();
  if (location == IndicatorLocation::top) f.origin.y += band;
  f.size.height = 5;
  setFrame(f);
  scrollingAvailable = false;
  arrowView->setHidden(true);
  setNeedsDisplay();
  if (trackingArea) removeTrackingArea(trackingArea.get());
  trackingArea.reset();
  // With the tracking area removed no exit event can clear this, so it is cleared by hand.
  isActive = false;
  scrollView.updateContentMask();
}

void TamberlynMenuScrollIndicator::updateAppearance() {
  Color color = isDark(*this) ? Color::whiteColor() : Color::blackColor();
  if (isGlassMenu()) color = color.withAlphaComponent(0.5);
  // The colour is part of the image, so a change of appearance needs a new arrow.
  arrowView->setImage(arrowImage(location == IndicatorLocation::top ? ArrowDirection::up : ArrowDirection::down,
                                 color, arrowView->bounds()));
}

std::string TamberlynMenuScrollIndicator::dumpAttributes() const {
  std::string s = location == IndicatorLocation::top ? " top" : " bottom";
  if (scrollingAvailable) s += " scrolling";
  if (isActive) s += " active";
  return s;
}

}  // namespace tamberlyn
