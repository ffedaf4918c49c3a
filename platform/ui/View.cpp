#include "platform/ui/View.hpp"

#include <cairo.h>

#include <algorithm>
#include <cassert>

#include "platform/ui/Animation.hpp"
#include "platform/ui/BezierPath.hpp"
#include "platform/ui/DrawingCaches.hpp"
#include "platform/ui/GraphicsContext.hpp"
#include "platform/ui/Menu.hpp"
#include "platform/ui/TrackingArea.hpp"
#include "platform/ui/ViewSnapshot.hpp"
#include "platform/ui/Window.hpp"

namespace platform {

namespace {

// Shares the change of the superview's extent among the flexible parts in proportion to their
// current lengths (equally when they are all zero).
void resizeAxis(double& origin, double& length, double oldSuper, double newSuper, bool flexMin,
                bool flexSize, bool flexMax) {
  double delta = newSuper - oldSuper;
  if (delta == 0 || !(flexMin || flexSize || flexMax)) return;
  double minPart = origin, sizePart = length, maxPart = oldSuper - origin - length;
  double total = (flexMin ? std::max(0.0, minPart) : 0) + (flexSize ? std::max(0.0, sizePart) : 0) +
                 (flexMax ? std::max(0.0, maxPart) : 0);
  int count = int(flexMin) + int(flexSize) + int(flexMax);
  auto share = [&](bool flex, double part) {
    if (!flex) return 0.0;
    return total > 0 ? delta * std::max(0.0, part) / total : delta / count;
  };
  double dMin = share(flexMin, minPart), dSize = share(flexSize, sizePart);
  origin += dMin;
  length = std::max(0.0, length + dSize);
}

}  // namespace

namespace {
std::uint64_t displayRequests = 0;  // main thread only, as views are
}

View::View(Rect frame) : frame_(frame), lastEffective_(Appearance::system()), displayStamp_(++displayRequests) {}

// A view stops its animations when it goes, so the raw pointers below stay good.
void ViewAnimator::setFrame(const Rect& frame) {
  View* v = &view_;
  Rect f = v->frame();
  Animation::animate(v, "frame", {f.x(), f.y(), f.width(), f.height()},
                     {frame.x(), frame.y(), frame.width(), frame.height()},
                     [v](const std::vector<double>& x) { v->setFrame({x[0], x[1], x[2], x[3]}); });
}

void ViewAnimator::setBoundsOrigin(Point origin) {
  View* v = &view_;
  Point o = v->bounds().origin;
  Animation::animate(v, "boundsOrigin", {o.x, o.y}, {origin.x, origin.y},
                     [v](const std::vector<double>& x) { v->setBoundsOrigin({x[0], x[1]}); });
}

void ViewAnimator::setAlphaValue(double alpha) {
  View* v = &view_;
  Animation::animate(v, "alpha", {v->alphaValue()}, {alpha},
                     [v](const std::vector<double>& x) { v->setAlphaValue(x[0]); });
}

View::~View() {
  Animation::cancelAll(this);
  for (auto& sub : subviews_) sub->superview_ = nullptr;
}

void View::makeSubviewsNow() {
  // Cleared first: making them reads the subviews again.
  subviewsDeferred_ = false;
  makeDeferredSubviews();
}

void View::setFrame(const Rect& frame) {
  if (frame == frame_) return;
  Size old = frame_.size;
  // Deferred subviews are made at the size they were deferred at, then follow their springs.
  if (old != frame.size) makeDeferredSubviewsIfNeeded();
  frame_ = frame;
  if (old != frame.size) frameDidChange(old);
  setNeedsDisplay();
}

void View::frameDidChange(Size oldSize) {
  if (layer_.mask) {
    // The mask follows the view as a sublayer with its own springs would.
    LayerMask& m = layer_.mask.value();
    unsigned r = m.autoresizingMask;
    resizeAxis(m.frame.origin.x, m.frame.size.width, oldSize.width, frame_.size.width,
               r & Autoresizing::minXMargin, r & Autoresizing::widthSizable, r & Autoresizing::maxXMargin);
    resizeAxis(m.frame.origin.y, m.frame.size.height, oldSize.height, frame_.size.height,
               r & Autoresizing::minYMargin, r & Autoresizing::heightSizable, r & Autoresizing::maxYMargin);
  }
  if (autoresizesSubviews_) resizeSubviews(oldSize);
  setNeedsLayout();
}

void View::setBoundsOrigin(Point origin) {
  if (origin == boundsOrigin_) return;
  boundsOrigin_ = origin;
  setNeedsDisplay();
}

void View::addSubview(std::shared_ptr<View> view) {
  addSubview(std::move(view), WindowOrderingMode::above, nullptr);
}

void View::addSubview(std::shared_ptr<View> view, WindowOrderingMode place, const View* relativeTo) {
  if (!view || view.get() == this || isDescendantOf(view.get())) return;
  makeDeferredSubviewsIfNeeded();
  std::shared_ptr<View> keep = view;  // survives leaving its old superview
  if (view->superview_) view->removeFromSuperview();
  auto pos = subviews_.end();
  if (relativeTo) {
    auto it = std::find_if(subviews_.begin(), subviews_.end(),
                           [&](const auto& s) { return s.get() == relativeTo; });
    if (it != subviews_.end()) pos = place == WindowOrderingMode::above ? it + 1 : it;
  } else if (place == WindowOrderingMode::below) {
    pos = subviews_.begin();
  }
  subviews_.insert(pos, keep);
  keep->superview_ = this;
  subviewSprings_ |= keep->autoresizingMask_;
  if (keep->subtreeNeedsDisplay_) markSubtreeNeedsDisplay();
  if (keep->subtreeNeedsLayout_) markSubtreeNeedsLayout();
  keep->viewDidMoveToSuperview();
  keep->refreshEffectiveAppearance();
  setNeedsDisplay();
}

void View::removeFromSuperview() {
  View* parent = superview_;
  if (!parent) return;
  auto self = shared_from_this();
  parent->makeDeferredSubviewsIfNeeded();
  View* root = parent->rootView();
  if (auto fr = root->firstResponder_.lock(); fr && (fr.get() == this || fr->isDescendantOf(this)))
    root->firstResponder_.reset();
  auto& subs = parent->subviews_;
  subs.erase(std::remove_if(subs.begin(), subs.end(), [&](const auto& s) { return s.get() == this; }),
             subs.end());
  superview_ = nullptr;
  parent->setNeedsDisplay();
  viewDidMoveToSuperview();
  refreshEffectiveAppearance();
}

void View::replaceSubview(const View* old, std::shared_ptr<View> replacement) {
  makeDeferredSubviewsIfNeeded();
  auto it = std::find_if(subviews_.begin(), subviews_.end(), [&](const auto& s) { return s.get() == old; });
  if (it == subviews_.end()) return;
  if (replacement.get() == old) return;
  View* after = it == subviews_.begin() ? nullptr : (it - 1)->get();
  std::shared_ptr<View> gone = *it;
  gone->removeFromSuperview();
  if (after)
    addSubview(std::move(replacement), WindowOrderingMode::above, after);
  else
    addSubview(std::move(replacement), WindowOrderingMode::below, nullptr);
}

bool View::isDescendantOf(const View* ancestor) const {
  for (const View* v = this; v; v = v->superview_)
    if (v == ancestor) return true;
  return false;
}

View* View::rootView() {
  View* v = this;
  while (v->superview_) v = v->superview_;
  return v;
}

const View* View::rootView() const {
  const View* v = this;
  while (v->superview_) v = v->superview_;
  return v;
}

Window* View::window() const { return rootView()->window_; }

void View::setHidden(bool hidden) {
  if (hidden == hidden_) return;
  hidden_ = hidden;
  if (superview_) superview_->setNeedsDisplay(), superview_->setNeedsLayout();
  setNeedsDisplay();
}

bool View::isHiddenOrHasHiddenAncestor() const {
  for (const View* v = this; v; v = v->superview_)
    if (v->hidden_) return true;
  return false;
}

void View::setAlphaValue(double alpha) {
  alpha_ = std::clamp(alpha, 0.0, 1.0);
  setNeedsDisplay();
}

namespace {
void (*displayRequestHandler)(void*) = nullptr;
void* displayRequestContext = nullptr;

void displayRequested() {
  if (displayRequestHandler) displayRequestHandler(displayRequestContext);
}
}  // namespace

void View::setDisplayRequestHandler(void (*handler)(void* context), void* context) {
  displayRequestHandler = handler;
  displayRequestContext = context;
}

void View::setNeedsDisplay(bool needs) {
  needsDisplay_ = needs;
  if (!needs) return;
  displayStamp_ = ++displayRequests;
  markSubtreeNeedsDisplay();
  displayRequested();
}

std::uint64_t View::subtreeDisplayStamp() const {
  makeDeferredSubviewsIfNeeded();
  std::uint64_t latest = displayStamp_;
  for (const auto& s : subviews_) latest = std::max(latest, s->subtreeDisplayStamp());
  return latest;
}

void View::markSubtreeNeedsDisplay() {
  for (View* v = this; v && !v->subtreeNeedsDisplay_; v = v->superview_) v->subtreeNeedsDisplay_ = true;
}

void View::setNeedsLayout(bool needs) {
  needsLayout_ = needs;
  if (!needs) return;
  markSubtreeNeedsLayout();
  displayRequested();
}

void View::markSubtreeNeedsLayout() {
  for (View* v = this; v && !v->subtreeNeedsLayout_; v = v->superview_) v->subtreeNeedsLayout_ = true;
}

bool View::subtreeNeedsDisplay() const {
  if (!subtreeNeedsDisplay_) return false;
  // Subviews not made yet have never been drawn: they need display.
  if (needsDisplay_ || subviewsDeferred_) return true;
  return std::any_of(subviews_.begin(), subviews_.end(),
                     [](const auto& s) { return s->subtreeNeedsDisplay(); });
}

void View::clearNeedsDisplay() {
  if (!subtreeNeedsDisplay_) return;
  makeDeferredSubviewsIfNeeded();
  needsDisplay_ = false;
  subtreeNeedsDisplay_ = false;
  for (auto& s : subviews_) s->clearNeedsDisplay();
}

void View::draw(GraphicsContext&, const Rect&) {}

void View::layoutSubtreeIfNeeded() {
  if (!subtreeNeedsLayout_) return;
  makeDeferredSubviewsIfNeeded();
  // Cleared first: what the layout below asks again marks the branch for the next walk.
  subtreeNeedsLayout_ = false;
  if (needsLayout_) {
    needsLayout_ = false;
    layout();
  }
  auto subs = subviews_;
  for (auto& s : subs) s->layoutSubtreeIfNeeded();
}

namespace {

Rect autoresizedFrame(const View& view, Size oldSuperviewSize) {
  Size now = view.superview()->frame().size;
  unsigned m = view.autoresizingMask();
  Rect f = view.frame();
  resizeAxis(f.origin.x, f.size.width, oldSuperviewSize.width, now.width, m & Autoresizing::minXMargin,
             m & Autoresizing::widthSizable, m & Autoresizing::maxXMargin);
  resizeAxis(f.origin.y, f.size.height, oldSuperviewSize.height, now.height,
             m & Autoresizing::minYMargin, m & Autoresizing::heightSizable, m & Autoresizing::maxYMargin);
  return f;
}

}  // namespace

void View::resizeSubviews(Size oldSize) {
  // A list that grows a row at a time changes its height each time and moves none of its rows:
  // a subview with no spring along an axis that changed is passed over, and only the subviews the
  // springs move are held and resized.
  using namespace Autoresizing;
  const unsigned springs = (oldSize.width != frame_.size.width ? minXMargin | widthSizable | maxXMargin : 0u) |
                           (oldSize.height != frame_.size.height ? minYMargin | heightSizable | maxYMargin : 0u);
  if (!(subviewSprings_ & springs)) return;
  std::vector<std::shared_ptr<View>> moved;
  for (auto& s : subviews_)
    if ((s->autoresizingMask_ & springs) && autoresizedFrame(*s, oldSize) != s->frame_) moved.push_back(s);
  for (auto& s : moved) s->resizeWithOldSuperviewSize(oldSize);
}

void View::resizeWithOldSuperviewSize(Size oldSuperviewSize) {
  if (!superview_) return;
  setFrame(autoresizedFrame(*this, oldSuperviewSize));
}

Size View::fittingSize() const {
  Size intrinsic = intrinsicContentSize();
  return {intrinsic.width == noIntrinsicMetric ? frame_.size.width : intrinsic.width,
          intrinsic.height == noIntrinsicMetric ? frame_.size.height : intrinsic.height};
}

void View::setAppearance(std::optional<Appearance> appearance) {
  appearance_ = appearance;
  refreshEffectiveAppearance();
  setNeedsDisplay();
}

Appearance View::effectiveAppearance() const {
  for (const View* v = this; v; v = v->superview_)
    if (v->appearance_) return *v->appearance_;
  return Appearance::system();
}

void View::refreshEffectiveAppearance() {
  didChangeAppearanceIfNeeded();
  // Subviews still deferred take the appearance when they are made and added.
  auto subs = subviews_;
  for (auto& s : subs) s->refreshEffectiveAppearance();
}

void View::didChangeAppearanceIfNeeded() {
  Appearance now = effectiveAppearance();
  if (lastEffective_ == now) return;
  lastEffective_ = now;
  setNeedsDisplay();
  viewDidChangeEffectiveAppearance();
}

View* View::viewWithTag(int tag) {
  if (tag_ == tag) return this;
  makeDeferredSubviewsIfNeeded();
  for (auto& s : subviews_)
    if (View* v = s->viewWithTag(tag)) return v;
  return nullptr;
}

View* View::viewWithIdentifier(const std::string& id) {
  if (identifier_ == id) return this;
  makeDeferredSubviewsIfNeeded();
  for (auto& s : subviews_)
    if (View* v = s->viewWithIdentifier(id)) return v;
  return nullptr;
}

Point View::convertPointToSuperview(Point p) const {
  double u = p.x - boundsOrigin_.x, v = p.y - boundsOrigin_.y;
  bool parentFlipped = superview_ && superview_->isFlipped();
  if (isFlipped() != parentFlipped) v = frame_.size.height - v;
  return {frame_.origin.x + u, frame_.origin.y + v};
}

Point View::convertPointFromSuperview(Point p) const {
  double u = p.x - frame_.origin.x, v = p.y - frame_.origin.y;
  bool parentFlipped = superview_ && superview_->isFlipped();
  if (isFlipped() != parentFlipped) v = frame_.size.height - v;
  return {boundsOrigin_.x + u, boundsOrigin_.y + v};
}

Point View::convertPointTo(Point p, const View* to) const {
  for (const View* v = this; v; v = v->superview_) {
    if (v == to) return p;
    p = v->convertPointToSuperview(p);
  }
  // Now in window coordinates.
  return to ? to->convertPoint(p, nullptr) : p;
}

Point View::convertPoint(Point p, const View* from) const {
  if (from) return from->convertPointTo(p, this);
  std::vector<const View*> chain;
  for (const View* v = this; v; v = v->superview_) chain.push_back(v);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) p = (*it)->convertPointFromSuperview(p);
  return p;
}

Rect View::convertRect(const Rect& r, const View* from) const {
  Point a = convertPoint(r.origin, from), b = convertPoint({r.maxX(), r.maxY()}, from);
  return {std::min(a.x, b.x), std::min(a.y, b.y), std::abs(b.x - a.x), std::abs(b.y - a.y)};
}

Rect View::convertRectTo(const Rect& r, const View* to) const {
  Point a = convertPointTo(r.origin, to), b = convertPointTo({r.maxX(), r.maxY()}, to);
  return {std::min(a.x, b.x), std::min(a.y, b.y), std::abs(b.x - a.x), std::abs(b.y - a.y)};
}

View* View::hitTest(Point pointInSuperview) {
  if (hidden_ || !frame_.contains(pointInSuperview)) return nullptr;
  Point local = convertPointFromSuperview(pointInSuperview);
  makeDeferredSubviewsIfNeeded();
  for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it)
    if (View* hit = (*it)->hitTest(local)) return hit;
  return this;
}

void View::mouseDown(const Event& e) {
  if ((e.modifierFlags & ModifierFlags::control) && popUpContextMenu(e)) return;
  if (superview_) superview_->mouseDown(e);
}
void View::mouseUp(const Event& e) { if (superview_) superview_->mouseUp(e); }
void View::mouseDragged(const Event& e) { if (superview_) superview_->mouseDragged(e); }
void View::rightMouseDown(const Event& e) {
  if (popUpContextMenu(e)) return;
  if (superview_) superview_->rightMouseDown(e);
}

bool View::popUpContextMenu(const Event& e) {
  if (!contextMenu_) return false;
  auto menu = contextMenu_;
  auto keep = shared_from_this();
  Window* w = window();
  menu->popUpMenuPositioningItem(nullptr, w ? w->convertPointToScreen(e.locationInWindow) : e.locationInWindow);
  return true;
}
void View::rightMouseUp(const Event& e) { if (superview_) superview_->rightMouseUp(e); }
void View::mouseMoved(const Event& e) { if (superview_) superview_->mouseMoved(e); }
void View::mouseEntered(const Event&) {}
void View::mouseExited(const Event&) {}

void View::addTrackingArea(std::shared_ptr<TrackingArea> area) {
  if (!area) return;
  removeTrackingArea(area.get());
  trackingAreas_.push_back(std::move(area));
}

void View::removeTrackingArea(const TrackingArea* area) {
  std::erase_if(trackingAreas_, [&](const auto& a) { return a.get() == area; });
}

Rect View::visibleRect() const {
  Rect visible = convertRectTo(bounds(), nullptr);
  for (const View* v = superview_; v && !visible.isEmpty(); v = v->superview_)
    visible = visible.intersection(v->convertRectTo(v->bounds(), nullptr));
  if (visible.isEmpty()) return {};
  return convertRect(visible, nullptr);
}

void View::scrollWheel(const Event& e) { if (superview_) superview_->scrollWheel(e); }

void View::keyDown(const Event& e) {
  if (superview_)
    superview_->keyDown(e);
  else
    unhandledKeyDown(e);
}

void View::unhandledKeyDown(const Event& e) {
  if (performKeyEquivalent(e)) return;
  if (Window* w = window()) w->performWindowKey(e);
}

bool View::performKeyEquivalent(const Event& e) {
  if (hidden_) return false;
  makeDeferredSubviewsIfNeeded();
  auto subs = subviews_;
  for (auto& s : subs)
    if (s->performKeyEquivalent(e)) return true;
  return false;
}

View* View::firstResponder() { return rootView()->firstResponder_.lock().get(); }

bool View::makeFirstResponder(View* view) {
  View* root = rootView();
  auto current = root->firstResponder_.lock();
  if (current.get() == view) return true;
  if (current && !current->resignFirstResponder()) return false;
  root->firstResponder_.reset();
  if (!view) return true;
  if (view->rootView() != root || !view->acceptsFirstResponder() || !view->becomeFirstResponder())
    return false;
  root->firstResponder_ = view->shared_from_this();
  return true;
}

void View::transformToSubview(GraphicsContext& context, const View& sub) const {
  context.translate(sub.frame_.origin.x, sub.frame_.origin.y);
  if (sub.isFlipped() != isFlipped()) {
    context.translate(0, sub.frame_.size.height);
    context.scale(1, -1);
  }
  context.translate(-sub.boundsOrigin_.x, -sub.boundsOrigin_.y);
}

void View::displayIn(GraphicsContext& context) {
  if (hidden_) return;
  context.saveGState();
  context.setAppearance(effectiveAppearance());
  context.drawTransparencyLayer(alpha_, [&] {
    Rect b = bounds();
    const bool keeps = layer_.shouldRasterize && (layer_.mask || layer_.masksToBounds) && detail::drawingCachesEnabled();
    if (keeps) context.prepareToDraw();  // its pixels are read and put back
    // A view with one rounded clip tells its place before making the clip: drawn again unchanged,
    // its pixels go back with no clip made.
    GraphicsContext::ClipNotes pending;
    std::optional<detail::SnapshotPlace> told;
    if (keeps && !(layer_.mask && layer_.masksToBounds)) {
      pending = layer_.mask ? context.roundedClipNote(layer_.mask->frame, layer_.mask->cornerRadius)
                            : context.roundedClipNote(b, layer_.cornerRadius);
      told = detail::SnapshotPlace::before(context, pending);
      if (told && snapshot_ && snapshot_->restore(*told, subtreeDisplayStamp())) return;
    }
    if (pending) {
      context.clipTo(std::move(pending));
    } else {
      if (layer_.mask) {
        const LayerMask& m = *layer_.mask;
        context.clipToRoundedRect(m.frame, m.cornerRadius);
      }
      if (layer_.masksToBounds) context.clipToRoundedRect(b, layer_.cornerRadius);
    }
    std::optional<detail::SnapshotPlace> place;
    if (keeps) place = detail::SnapshotPlace::of(context);
    if (!place) {
      if (!layer_.shouldRasterize) snapshot_.reset();
      if (layer_.mask || layer_.masksToBounds) context.narrowClipToLast();
      drawContents(context);
      return;
    }
    // Told before, the place is the same as told after (or its pixels were not put back).
    assert(!told || told->sameAs(*place));
    const std::uint64_t stamp = subtreeDisplayStamp();
    if (!snapshot_) snapshot_ = std::make_unique<detail::ViewSnapshot>();
    if ((!told || !told->sameAs(*place)) && snapshot_->restore(*place, stamp)) return;
    snapshot_->begin(*place);
    context.narrowClipToLast();  // after the place, which is told by the clips as they were made
    drawContents(context);
    snapshot_->end(stamp);
  });
  context.restoreGState();
}

void View::drawContents(GraphicsContext& context) {
  makeDeferredSubviewsIfNeeded();
  Rect b = bounds();
  if (layer_.backgroundColor) {
    context.setFillColor(*layer_.backgroundColor);
    BezierPath::roundedRect(b, layer_.cornerRadius, layer_.cornerRadius).fill(context);
  }
  context.saveGState();
  draw(context, b);
  context.restoreGState();
  // A subview whose frame lies wholly outside what the clip lets through is not drawn, as a
  // desktop draws only the views that meet the dirty area: a long list in a scroll view costs
  // its visible rows.
  const Rect drawable = subviews_.empty() ? Rect() : context.clipBoundingBox();
  for (auto& sub : subviews_) {
    if (sub->hidden_ || !sub->frame_.intersects(drawable)) continue;
    context.saveGState();
    transformToSubview(context, *sub);
    sub->displayIn(context);
    context.restoreGState();
  }
  if (layer_.borderWidth > 0) {
    double inset = layer_.borderWidth / 2;
    BezierPath border = BezierPath::roundedRect(b.insetBy(inset, inset), layer_.cornerRadius, layer_.cornerRadius);
    border.setLineWidth(layer_.borderWidth);
    context.setStrokeColor(layer_.borderColor);
    border.stroke(context);
  }
}

}  // namespace platform
