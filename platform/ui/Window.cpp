/*
 * Holds a window's views, frame, child windows and sheet, and turns events into calls on views.
 * With a toolbar, the bar and the content sit in a frame view; without one, the content is
 * attached to the window itself. Changes are passed to the shared Application for order and key
 * status, and to its host for frame, attributes and redrawing. Parents, children and sheets hold
 * raw pointers to each other, so both ends must be cleared together. Delegates and views may run
 * any code when called, so the state is often settled, and owners held, before the call.
 */
#include "platform/ui/Window.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/ui/Animation.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/Screen.hpp"
#include "platform/ui/Toolbar.hpp"
#include "platform/ui/TrackingArea.hpp"

namespace platform {

namespace {

int nextWindowNumber = 1;

// The minimum wins over a smaller maximum, which also gives std::clamp the ordered bounds it
// requires: a minimum of 200 with a maximum of 100 turns a width of 150 into 200.
Size clampSize(Size s, Size min, Size max) {
  return {std::clamp(s.width, min.width, std::max(min.width, max.width)),
          std::clamp(s.height, min.height, std::max(min.height, max.height))};
}

// Visible views of the tree, parents before children.
// Areas of hidden views forget the pointer without a word, so that showing the view again
// with the pointer over it reports entering anew.
void collectTracking(View& view, std::vector<std::pair<std::shared_ptr<View>, std::shared_ptr<TrackingArea>>>& out,
                     bool hidden = false) {
  // A hidden view hides its whole subtree, but the walk still goes down, as the areas there have
  // to be reset too.
  hidden = hidden || view.isHidden();
  for (auto& area : view.trackingAreas()) {
    if (hidden)
      area->setInside(false);
    else
      out.emplace_back(view.shared_from_this(), area);
  }
  for (auto& sub : view.subviews()) collectTracking(*sub, out, hidden);
}

}  // namespace

int windowLevelForKey(int key) {
  switch (key) {
    case 5: return WindowLevel::floating;
    case 8: return WindowLevel::mainMenu;
    case 9: return WindowLevel::status;
    case 10: return WindowLevel::modalPanel;
    case 11: return WindowLevel::popUpMenu;
    default: return WindowLevel::normal;
  }
}

// The window cancels its animations when it goes, so the raw pointer stays good.
void WindowAnimator::setAlphaValue(double alpha) {
  // The steps capture the window and not the animator, which therefore need not outlive this call.
  Window* w = &window_;
  Animation::animate(w, "alpha", {w->alphaValue()}, {alpha},
                     [w](const std::vector<double>& v) { w->setAlphaValue(v[0]); });
}

void WindowAnimator::setFrame(const Rect& frame, bool display) {
  Window* w = &window_;
  Rect f = w->frame();
  Animation::animate(w, "frame", {f.x(), f.y(), f.width(), f.height()},
                     {frame.x(), frame.y(), frame.width(), frame.height()},
                     [w, display](const std::vector<double>& v) { w->setFrame({v[0], v[1], v[2], v[3]}, display); });
}

Window::Window(Rect contentRect, unsigned styleMask, bool)
    : number_(nextWindowNumber++), styleMask_(styleMask), frame_(contentRect) {
  // A plain view from the start, so that methods can use contentView_ without testing it.
  setContentView(std::make_shared<View>(Rect({0, 0}, contentRect.size)));
}

Window::~Window() {
  // Views can outlive the window through other owners, so they are told first that they have none.
  if (contentView_) frameView().setWindow(nullptr);
  if (toolbar_) toolbar_->window_ = nullptr;
  if (parent_) std::erase(parent_->children_, this);
  for (Window* c : children_) c->parent_ = nullptr;
  // A sheet destroyed while attached frees its parent for another one, and the completion is
  // dropped without being called.
  if (sheetParent_) sheetParent_->sheet_ = nullptr, sheetParent_->sheetCompletion_ = nullptr;
  if (sheet_) sheet_->sheetParent_ = nullptr;
  Animation::cancelAll(this);
  Application::shared().windowDestroyed(*this);
}

void Window::setStyleMask(unsigned mask) {
  styleMask_ = mask;
  attributesChanged();
}

void Window::setTitle(std::string title) {
  title_ = std::move(title);
  attributesChanged();
}

void Window::setContentView(std::shared_ptr<View> view) {
  if (contentView_) {
    contentView_->setWindow(nullptr);
    if (frameView_) contentView_->removeFromSuperview();
  }
  // Null gives an empty view, which keeps contentView_ set.
  contentView_ = view ? std::move(view) : std::make_shared<View>();
  // Takes the view out of whatever superview it still has, before it gets its place here.
  contentView_->removeFromSuperview();
  if (frameView_) {
    // y grows upwards, so the content starts at 0 and the bar lies above it. The max keeps the
    // height from going negative in a window lower than the bar.
    contentView_->setFrame({0, 0, frame_.width(), std::max(0.0, frame_.height() - Toolbar::height)});
    contentView_->setAutoresizingMask(Autoresizing::widthSizable | Autoresizing::heightSizable);
    frameView_->addSubview(contentView_);
  } else {
    contentView_->setWindow(this);
    contentView_->setFrame({{0, 0}, frame_.size});
  }
  // The root view may be a new one, and has to be given the window's own appearance again.
  if (appearance_) frameView().setAppearance(appearance_);
  // A press that began in the old tree gets no drag or release in the new one.
  mouseTarget_.reset();
  Application::shared().host().windowNeedsDisplay(*this);
}

void Window::setToolbar(std::shared_ptr<Toolbar> toolbar) {
  if (toolbar == toolbar_) return;
  if (toolbar_) {
    toolbar_->view()->removeFromSuperview();
    toolbar_->window_ = nullptr;
  }
  toolbar_ = std::move(toolbar);
  // The content moves between the window and the frame view that holds the toolbar.
  auto content = contentView_;
  // The local pointer keeps the content alive while it belongs to neither the window nor a frame
  // view.
  content->setWindow(nullptr);
  content->removeFromSuperview();
  if (frameView_) frameView_->setWindow(nullptr);
  frameView_.reset();
  if (toolbar_) {
    // A toolbar serves one window at a time. This must come before window_ is set below, because
    // the other window's setToolbar(nullptr) clears that pointer.
    if (toolbar_->window_) toolbar_->window_->setToolbar(nullptr);
    toolbar_->window_ = this;
    frameView_ = std::make_shared<View>(Rect({0, 0}, frame_.size));
    frameView_->setWindow(this);
    auto bar = toolbar_->view();
    bar->setFrame({0, std::max(0.0, frame_.height() - Toolbar::height), frame_.width(), Toolbar::height});
    bar->setAutoresizingMask(Autoresizing::widthSizable | Autoresizing::minYMargin);
    frameView_->addSubview(bar);
  }
  // The content was detached above, so with this empty setContentView() skips removing an old view
  // and only puts the content in its new place.
  contentView_.reset();
  setContentView(content);
}

void Window::setToolbarStyle(WindowToolbarStyle style) {
  toolbarStyle_ = style;
  if (toolbar_) toolbar_->view()->setNeedsDisplay();
}

void Window::setContentSize(Size size) { setFrame({frame_.origin, size}); }

void Window::setFrame(const Rect& frame, bool display, bool animate) {
  if (animate) {
    // Each step of the animation calls setFrame() again without animating, so limits, children and
    // delegate are dealt with at every step.
    AnimationContext::runAnimationGroup([&](AnimationContext& c) {
      c.setDuration(0.2);
      animator().setFrame(frame, display);
    });
    return;
  }
  Rect f{frame.origin, clampSize(frame.size, minSize_, maxSize_)};
  if (f == frame_) return;
  Size old = frame_.size;
  Point moved{f.x() - frame_.x(), f.y() - frame_.y()};
  // Set before anything is called below, so children, delegate and host see the new frame, and a
  // nested call with the same frame returns at once.
  frame_ = f;
  if (moved != Point{}) {
    // A copy, because moving a child calls out to the host and the list may change meanwhile.
    // Children move by the same distance: a parent going from (100, 100) to (130, 90) takes a
    // child at (150, 120) to (180, 110).
    auto children = children_;
    for (Window* c : children) c->setFrameOrigin({c->frame().x() + moved.x, c->frame().y() + moved.y});
  }
  // A sheet keeps to the top centre, also when its parent changes size.
  if (sheet_ && old != f.size) {
    // The sheet is a child too and has already moved with the origin; this places it for the new
    // size. In a parent spanning x 0 to 800, a sheet 300 wide goes to x 250.
    Rect sf = sheet_->frame();
    sheet_->setFrameOrigin({std::round(f.midX() - sf.width() / 2), f.maxY() - sf.height()});
  }
  if (old != f.size) {
    frameView().setFrame({{0, 0}, f.size});
    frameView().layoutSubtreeIfNeeded();
    if (delegate_.windowDidResize) delegate_.windowDidResize(*this);
  }
  Application::shared().host().windowDidChangeFrame(*this);
  if (display) this->display();
}

Rect Window::frameForUserResize(const Rect& proposed) {
  Size size = clampSize(proposed.size, minSize_, maxSize_);
  // Clamped a second time, since the delegate may answer with a size outside the limits.
  if (delegate_.windowWillResize) size = clampSize(delegate_.windowWillResize(*this, size), minSize_, maxSize_);
  // The top edge stays where it was proposed: with y 100 and height 300 cut to 250, y becomes 150
  // and the top remains at 400.
  return {{proposed.x(), proposed.maxY() - size.height}, size};
}

bool Window::performZoom() {
  Rect target;
  if (unzoomedFrame_) {
    target = *unzoomedFrame_;
  } else {
    auto screen = Screen::mainScreen();
    if (!screen) return false;
    target = screen->visibleFrame;
  }
  // Asked before unzoomedFrame_ changes, so a refusal leaves the zoom state alone.
  if (delegate_.windowShouldZoom && !delegate_.windowShouldZoom(*this, target)) return false;
  // Works as a toggle: zooming stores the present frame, and the next call goes back to it and
  // clears it.
  unzoomedFrame_ = unzoomedFrame_ ? std::nullopt : std::optional<Rect>(frame_);
  Rect before = frame_;
  setFrame(target);
  return frame_ != before;
}

void Window::center() {
  auto screen = Screen::mainScreen();
  if (!screen) return;
  Rect v = screen->visibleFrame;
  double x = std::round(v.midX() - frame_.width() / 2);
  // A third of the free space above, two thirds below, as desktops centre dialogs.
  double y = std::round(v.minY() + (v.height() - frame_.height()) * 2 / 3);
  // On a screen 900 high starting at 0, a window 300 high gets y 400, with 200 free above and 400
  // below. For a window taller than the screen y would fall below the visible frame, so the bottom
  // edge is held there.
  setFrameOrigin({x, std::max(v.minY(), y)});
}

Point Window::mouseLocationOutsideOfEventStream() const {
  return convertPointFromScreen(Application::shared().mouseLocation());
}

void Window::setAlphaValue(double alpha) {
  // Clamped before the comparison, so asking an opaque window for 1.5 counts as no change.
  alpha = std::clamp(alpha, 0.0, 1.0);
  if (alpha == alpha_) return;
  alpha_ = alpha;
  attributesChanged();
}

void Window::setAppearance(std::optional<Appearance> appearance) {
  appearance_ = appearance;
  frameView().setAppearance(appearance);
  attributesChanged();
}

void Window::setLevel(int level) {
  if (level == level_) return;
  level_ = level;
  // Ordering in is also how orderFront() shows a window, so one that is not visible only stores
  // its level.
  if (visible_) Application::shared().windowOrderedIn(*this, std::pair<bool, const Window*>{true, nullptr});
  attributesChanged();
}

bool Window::canBecomeKeyWindow() const {
  return (styleMask_ & WindowStyleMask::titled) || (styleMask_ & WindowStyleMask::nonactivatingPanel);
}

bool Window::canBecomeMainWindow() const { return !isPanel() && (styleMask_ & WindowStyleMask::titled); }

bool Window::isKeyWindow() const { return Application::shared().keyWindow() == this; }

void Window::makeKeyWindow() {
  if (!canBecomeKeyWindow()) return;
  Application::shared().windowMadeKey(this);
}

void Window::makeKeyAndOrderFront() {
  orderFront();
  makeKeyWindow();
}

void Window::orderFront() {
  closing_ = false;
  Application::shared().windowOrderedIn(*this, std::nullopt);
}

void Window::orderOut() {
  // A copy, as ordering a child out may change the list.
  auto children = children_;
  for (Window* c : children) c->orderOut();
  Application::shared().windowOrderedOut(*this);
}

void Window::addChildWindow(Window& child, WindowOrderingMode place) {
  if (&child == this) return;
  // Leaving the former parent first means a child stands in one list only, and once, even when
  // added again to the same parent.
  if (child.parent_) child.parent_->removeChildWindow(child);
  child.parent_ = this;
  children_.push_back(&child);
  if (isVisible()) child.orderWindow(place, this);
}

void Window::removeChildWindow(Window& child) {
  if (child.parent_ != this) return;
  std::erase(children_, &child);
  child.parent_ = nullptr;
}

void Window::beginSheet(Window& sheet, std::function<void(long)> completion) {
  // One sheet at a time, and a sheet has one parent. A refused call returns without keeping or
  // calling the completion.
  if (sheet_ || &sheet == this || sheet.sheetParent_) return;
  sheet_ = &sheet;
  sheet.sheetParent_ = this;
  sheetCompletion_ = std::move(completion);
  Rect f = sheet.frame();
  sheet.setFrameOrigin({std::round(frame_.midX() - f.width() / 2), frame_.maxY() - f.height()});
  // As a child, the sheet also follows the parent's moves and goes out with it.
  addChildWindow(sheet, WindowOrderingMode::above);
  if (!isVisible()) orderFront();
  sheet.makeKeyAndOrderFront();

  ModalRequest request;
  request.kind = ModalRequest::Kind::sheet;
  request.window = &sheet;
  request.title = sheet.title();
  auto answer = Application::shared().host().answerSheet(request);
  // Without an answer from the host, the sheet stays until something calls endSheet().
  if (!answer) return;
  // The script ends the sheet from the main queue, after the code that began it has run on.
  std::weak_ptr<Window> parent = weak_from_this(), attached = sheet.weak_from_this();
  // The function holds itself only weakly, as a strong pointer would be a cycle that is not freed.
  // The queued blocks hold it strongly, so it lives as long as a check is waiting.
  auto check = std::make_shared<std::function<void()>>();
  *check = [parent, attached, answer = *answer, weak = std::weak_ptr<std::function<void()>>(check)]() {
    auto p = parent.lock();
    auto s = attached.lock();
    // Either window may be gone by now, or the sheet already ended by other code; then the answer
    // is dropped.
    if (!p || !s || p->sheet_ != s.get()) return;
    // Not ready yet: the check queues itself again, until the condition holds or the sheet is no
    // longer attached.
    if (answer.when && !answer.when()) {
      if (auto again = weak.lock()) DispatchQueue::main()->async([again] { (*again)(); });
      return;
    }
    p->endSheet(*s, answer.response);
  };
  DispatchQueue::main()->async([check] { (*check)(); });
}

void Window::endSheet(Window& sheet, long response) {
  if (sheet_ != &sheet) return;
  // Both links are cleared before anything is called, so a second endSheet() returns at the test
  // above and the completion may begin another sheet on this window.
  sheet_ = nullptr;
  sheet.sheetParent_ = nullptr;
  auto completion = std::move(sheetCompletion_);
  // A moved-from std::function is in an unspecified state, so it is emptied outright.
  sheetCompletion_ = nullptr;
  removeChildWindow(sheet);
  // Holds the sheet in case ordering it out releases its last owner. Locking the weak pointer
  // gives null for a window not owned by a shared_ptr, where shared_from_this() would throw.
  auto keep = sheet.weak_from_this().lock();
  sheet.orderOut();
  if (isVisible()) makeKeyWindow();
  if (completion) completion(response);
}

void Window::orderWindow(WindowOrderingMode place, const Window* relativeTo) {
  Application::shared().windowOrderedIn(*this, std::pair<bool, const Window*>{place == WindowOrderingMode::above, relativeTo});
}

int Window::orderedIndex() const { return Application::shared().orderedIndexOf(*this); }

void Window::performClose() {
  // Only this path asks the delegate; close() goes ahead without asking.
  if (delegate_.windowShouldClose && !delegate_.windowShouldClose(*this)) return;
  close();
}

void Window::close() {
  if (closing_) return;  // a will-close handler that closes again
  closing_ = true;
  auto keep = weak_from_this().lock();  // the handler may drop the last owner
  if (delegate_.windowWillClose) delegate_.windowWillClose(*this);
  orderOut();
  closing_ = false;
}

View* Window::firstResponder() const { return contentView_->firstResponder(); }

bool Window::makeFirstResponder(View* view) { return contentView_->makeFirstResponder(view); }

std::vector<View*> Window::keyViewLoop() const {
  std::vector<std::pair<View*, Rect>> found;
  const std::function<void(View&)> collect = [&](View& v) {
    if (v.isHidden()) return;
    // In window coordinates, so that views from different parents can be compared.
    if (v.canBecomeKeyView()) found.emplace_back(&v, v.convertRectTo(v.bounds(), nullptr));
    for (auto& sub : v.subviews()) collect(*sub);
  };
  collect(frameView());
  // Rows from the top: a view whose middle lies within a row's first view joins that row.
  std::stable_sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.second.maxY() > b.second.maxY(); });
  std::vector<View*> loop;
  for (size_t start = 0; start < found.size();) {
    // With a lead spanning y 100 to 120, a view whose middle is at 105 joins the row, and one at
    // 90 starts the next. The row has at least its lead, so `start` moves on every turn.
    const Rect lead = found[start].second;
    size_t end = start + 1;
    while (end < found.size() && found[end].second.midY() >= lead.minY() && found[end].second.midY() <= lead.maxY()) ++end;
    // Left to right within the row; views with the same left edge keep their order from the top.
    std::stable_sort(found.begin() + static_cast<long>(start), found.begin() + static_cast<long>(end),
                     [](auto& a, auto& b) { return a.second.minX() < b.second.minX(); });
    for (size_t i = start; i < end; ++i) loop.push_back(found[i].first);
    start = end;
  }
  return loop;
}

namespace {
void stepKeyView(Window& w, bool forward) {
  const auto loop = w.keyViewLoop();
  if (loop.empty()) return;
  View* current = w.firstResponder();
  auto at = std::find(loop.begin(), loop.end(), current);
  size_t next;
  // When the first responder is not in the loop, going forward starts at the first view and going
  // back at the last. Otherwise the step wraps: with four views, back from 0 is (0 + 3) % 4 = 3.
  // Adding size - 1 avoids going below zero in an unsigned number.
  if (at == loop.end()) next = forward ? 0 : loop.size() - 1;
  else next = (static_cast<size_t>(at - loop.begin()) + (forward ? 1 : loop.size() - 1)) % loop.size();
  // Changing the responder can run view code that removes this view, which is still needed for the
  // call after.
  auto keep = loop[next]->shared_from_this();
  if (w.makeFirstResponder(keep.get())) keep->didBecomeKeyView();
}
}  // namespace

void Window::selectNextKeyView() { stepKeyView(*this, true); }
void Window::selectPreviousKeyView() { stepKeyView(*this, false); }

// Returns true when the key was used up here. Tab moves between key views unless control, command
// or option is held.
bool Window::performWindowKey(const Event& e) {
  const std::uint32_t shortcut = ModifierFlags::control | ModifierFlags::command;
  if (e.keyCode == KeyCode::tab && !(e.modifierFlags & (shortcut | ModifierFlags::option))) {
    if (e.modifierFlags & ModifierFlags::shift) selectPreviousKeyView();
    else selectNextKeyView();
    return true;
  }
  // With control held, the W key may arrive as its control character, 0x57 - 0x40 = 0x17, instead
  // of the letter.
  const bool controlW = (e.modifierFlags & shortcut) && !(e.modifierFlags & (ModifierFlags::shift | ModifierFlags::option)) &&
                        (e.characters == "w" || e.characters == "W" || e.characters == "\x17");
  const bool escape = e.keyCode == KeyCode::escape && !(e.modifierFlags & shortcut);
  if ((controlW && (styleMask_ & WindowStyleMask::closable)) || (closesOnEscape_ && escape)) {
    // Closing may release the window's last owner. The key counts as used even when the delegate
    // refuses to close.
    auto keep = weak_from_this().lock();
    performClose();
    return true;
  }
  // A sheet's Cancel button answers Escape without a key equivalent of its own, as an alert's does.
  if (escape && isSheet()) {
    // Searches depth first, skips hidden subtrees, and takes the first enabled button with that
    // title.
    const std::function<Button*(View&)> cancel = [&](View& v) -> Button* {
      if (v.isHidden()) return nullptr;
      if (auto* b = dynamic_cast<Button*>(&v); b && b->isEnabled() && b->title() == "Cancel") return b;
      for (auto& sub : v.subviews())
        if (Button* found = cancel(*sub)) return found;
      return nullptr;
    };
    if (Button* b = cancel(frameView())) {
      auto keep = b->shared_from_this();
      b->performClick();
      return true;
    }
  }
  return false;
}

View* Window::viewAt(Point locationInWindow) const { return frameView().hitTest(locationInWindow); }

void Window::sendEvent(const Event& event) {
  using T = Event::Type;
  // Holds the root view, frame view or content, through the whole event, as a handler may replace
  // it.
  auto content = frameView().shared_from_this();
  switch (event.type) {
    case T::leftMouseDown:
    case T::rightMouseDown:
    case T::otherMouseDown: {
      // The window becomes key before the press is delivered, so the view handles it in the key
      // window.
      if (!isKeyWindow() && canBecomeKeyWindow()) makeKeyWindow();
      View* hit = content->hitTest(event.locationInWindow);
      // Cleared before the hit is tested, so a press that meets no view does not leave an earlier
      // target to receive the release.
      mouseTarget_.reset();
      if (!hit) return;
      auto keep = hit->shared_from_this();
      mouseTarget_ = keep;
      rightButton_ = event.type == T::rightMouseDown;
      if (event.type == T::leftMouseDown) keep->mouseDown(event);
      else if (event.type == T::rightMouseDown) keep->rightMouseDown(event);
      return;
    }
    case T::leftMouseDragged:
      // Entering and leaving are reported during a drag too, before the view that took the press
      // gets the drag itself.
      updateTrackingAreas(event.locationInWindow, event);
      if (auto target = mouseTarget_.lock()) target->mouseDragged(event);
      return;
    case T::leftMouseUp:
    case T::rightMouseUp:
    case T::otherMouseUp: {
      auto target = mouseTarget_.lock();
      // Cleared before the view is called, so a handler that sends more events finds no press
      // under way.
      mouseTarget_.reset();
      if (!target) return;
      if (event.type == T::leftMouseUp) target->mouseUp(event);
      else if (event.type == T::rightMouseUp) target->rightMouseUp(event);
      return;
    }
    case T::mouseMoved:
      updateTrackingAreas(event.locationInWindow, event);
      return;
    case T::mouseEntered:
    case T::mouseExited:
      return;  // tracking areas make their own
    case T::scrollWheel:
      if (View* hit = content->hitTest(event.locationInWindow)) hit->shared_from_this()->scrollWheel(event);
      return;
    case T::keyDown: {
      View* responder = content->firstResponder();
      // With no first responder, the root view gets the key.
      std::shared_ptr<View> keep = responder ? responder->shared_from_this() : content;
      keep->keyDown(event);
      return;
    }
    case T::keyUp:
      return;
  }
}

void Window::updateTrackingAreas(Point location, const Event& cause) {
  std::vector<std::pair<std::shared_ptr<View>, std::shared_ptr<TrackingArea>>> areas;
  // Collected with shared pointers before any handler runs, so handlers may add or remove views
  // while the loop goes on.
  collectTracking(frameView(), areas);
  // The pointer is over this window where no window of ours stands in front of it (windows
  // that let clicks through do not hide the ones behind).
  bool pointerOverWindow = false;
  if (visible_ && Rect({0, 0}, frame_.size).contains(location)) {
    Point screen = convertPointToScreen(location);
    pointerOverWindow = true;
    for (Window* w : Application::shared().orderedWindows()) {
      // Only the windows listed ahead of this one can cover it, so the search ends here.
      if (w == this) break;
      if (!w->ignoresMouseEvents() && w->frame().contains(screen)) {
        pointerOverWindow = false;
        break;
      }
    }
  }
  for (auto& [view, area] : areas) {
    unsigned o = area->options();
    // One satisfied option is enough. An area that stops being active counts as left, so its owner
    // gets an exit even if the pointer has not moved out.
    bool active = (o & TrackingAreaOptions::activeAlways) ||
                  ((o & TrackingAreaOptions::activeInKeyWindow) && isKeyWindow()) ||
                  (o & TrackingAreaOptions::activeInActiveApp) ||
                  ((o & TrackingAreaOptions::activeWhenFirstResponder) && firstResponder() == view.get());
    Rect r = (o & TrackingAreaOptions::inVisibleRect) ? view->visibleRect() : area->rect();
    Rect inWindow = view->convertRectTo(r, nullptr);
    bool inside = active && pointerOverWindow && inWindow.contains(location);
    std::shared_ptr<View> owner = area->hasOwner() ? area->owner() : view;
    Event e = cause;
    e.window = this;
    e.locationInWindow = location;
    e.trackingNumber = area->tag();
    if (inside != area->isInside()) {
      // Stored before the owner is called, so an update started from the handler does not report
      // the same crossing again. It is stored also for areas that do not ask for these events.
      area->setInside(inside);
      if (o & TrackingAreaOptions::mouseEnteredAndExited) {
        e.type = inside ? Event::Type::mouseEntered : Event::Type::mouseExited;
        if (inside) owner->mouseEntered(e);
        else owner->mouseExited(e);
      }
    }
    if (inside && (o & TrackingAreaOptions::mouseMoved) &&
        (cause.type == Event::Type::mouseMoved || cause.type == Event::Type::leftMouseDragged)) {
      e.type = Event::Type::mouseMoved;
      if (cause.type == Event::Type::mouseMoved) owner->mouseMoved(e);
    }
  }
}

bool Window::needsDisplay() const { return frameView().subtreeNeedsDisplay(); }

// Draws nothing itself: it marks the root view and asks the host for a redraw.
void Window::display() {
  frameView().setNeedsDisplay();
  Application::shared().host().windowNeedsDisplay(*this);
}

void Window::displayIfNeeded() {
  if (needsDisplay()) Application::shared().host().windowNeedsDisplay(*this);
}

void Window::attributesChanged() { Application::shared().host().windowDidChangeAttributes(*this); }

// Replaces whatever level was set before; turning floating off goes to the normal level, not back
// to an earlier one.
void Panel::setFloatingPanel(bool f) {
  floating_ = f;
  setLevel(f ? WindowLevel::floating : WindowLevel::normal);
}

}  // namespace platform
