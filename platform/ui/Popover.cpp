#include "platform/ui/Popover.hpp"

#include "platform/ui/BezierPath.hpp"
#include "platform/ui/GraphicsContext.hpp"
#include "platform/ui/Screen.hpp"
#include "platform/ui/View.hpp"
#include "platform/ui/Window.hpp"

namespace platform {

namespace {

// The popover's rounded background under its content.
class PopoverFrame : public View {
 public:
  using View::View;
  std::string className() const override { return "Popover"; }
  void draw(GraphicsContext& context, const Rect&) override {
    bool dark = context.appearance().isDark();
    BezierPath shape = BezierPath::roundedRect(bounds().insetBy(0.5, 0.5), 8, 8);
    context.setFillColor(dark ? Color::rgba(0.2, 0.2, 0.2) : Color::white(0.98));
    shape.fill(context);
    context.setStrokeColor(dark ? Color::white(1, 0.15) : Color::blackColor().withAlphaComponent(0.15));
    shape.stroke(context);
  }
};

Rect placed(const Rect& r, Size s, RectEdge edge) {
  switch (edge) {
    case RectEdge::maxX: return {r.maxX() + Popover::gap, r.midY() - s.height / 2, s.width, s.height};
    case RectEdge::minX: return {r.minX() - Popover::gap - s.width, r.midY() - s.height / 2, s.width, s.height};
    case RectEdge::maxY: return {r.midX() - s.width / 2, r.maxY() + Popover::gap, s.width, s.height};
    case RectEdge::minY: return {r.midX() - s.width / 2, r.minY() - Popover::gap - s.height, s.width, s.height};
  }
  return {};
}

RectEdge opposite(RectEdge e) {
  switch (e) {
    case RectEdge::maxX: return RectEdge::minX;
    case RectEdge::minX: return RectEdge::maxX;
    case RectEdge::maxY: return RectEdge::minY;
    case RectEdge::minY: return RectEdge::maxY;
  }
  return e;
}

bool fits(const Rect& frame, const Rect& screen) {
  return frame.minX() >= screen.minX() && frame.maxX() <= screen.maxX() && frame.minY() >= screen.minY() &&
         frame.maxY() <= screen.maxY();
}

}  // namespace

Popover::~Popover() {
  removeMonitors();
  if (panel_) {
    if (Window* parent = panel_->parentWindow()) parent->removeChildWindow(*panel_);
    panel_->orderOut();
  }
}

Size Popover::contentSize() const {
  if (contentSize_) return *contentSize_;
  return content_ ? content_->frame().size : Size{};
}

Window* Popover::window() const { return isShown() ? panel_.get() : nullptr; }

bool Popover::isShown() const { return panel_ && panel_->isVisible(); }

void Popover::showRelativeToRect(const Rect& rect, View& view, RectEdge preferredEdge) {
  Window* parent = view.window();
  if (!parent) return;
  Size size = contentSize();
  Rect inScreen = parent->convertRectToScreen(view.convertRectTo(rect, nullptr));
  edge_ = preferredEdge;
  Rect frame = placed(inScreen, size, edge_);
  if (auto screen = Screen::mainScreen(); screen && !fits(frame, screen->visibleFrame)) {
    Rect other = placed(inScreen, size, opposite(edge_));
    if (fits(other, screen->visibleFrame)) edge_ = opposite(edge_), frame = other;
  }

  if (!panel_) {
    panel_ = std::make_shared<Panel>(frame, WindowStyleMask::borderless | WindowStyleMask::nonactivatingPanel);
    panel_->setOpaque(false);
    panel_->setBackgroundColor(Color::clearColor());
    panel_->setHasShadow(true);
    panel_->setReleasedWhenClosed(false);
    panel_->setBecomesKeyOnlyIfNeeded(true);
  }
  auto holder = std::make_shared<PopoverFrame>(Rect({0, 0}, size));
  if (content_) {
    content_->removeFromSuperview();
    content_->setFrame({{0, 0}, size});
    holder->addSubview(content_);
  }
  panel_->setContentView(holder);
  panel_->setLevel(parent->level());
  panel_->setFrame(frame);
  if (panel_->parentWindow() != parent) parent->addChildWindow(*panel_, WindowOrderingMode::above);
  panel_->orderWindow(WindowOrderingMode::above, parent);

  removeMonitors();
  if (behavior_ == PopoverBehavior::applicationDefined) return;
  std::weak_ptr<Popover> weak = weak_from_this();
  const EventMask clicks = eventMaskFor({Event::Type::leftMouseDown, Event::Type::rightMouseDown});
  local_ = Application::shared().addLocalMonitorForEvents(clicks, [weak](const Event& e) -> std::optional<Event> {
    auto self = weak.lock();
    if (self && self->isShown() && e.window != self->panel_.get()) self->close();
    return e;
  });
  global_ = Application::shared().addGlobalMonitorForEvents(clicks, [weak](const Event&) {
    if (auto self = weak.lock()) self->close();
  });
}

void Popover::removeMonitors() {
  if (local_) Application::shared().removeMonitor(local_);
  if (global_) Application::shared().removeMonitor(global_);
  local_.reset();
  global_.reset();
}

void Popover::close() {
  removeMonitors();
  if (!panel_) return;
  auto keep = shared_from_this();
  bool wasShown = panel_->isVisible();
  if (Window* parent = panel_->parentWindow()) parent->removeChildWindow(*panel_);
  panel_->orderOut();
  if (content_) content_->removeFromSuperview();
  if (wasShown && didClose) {
    auto f = didClose;
    f(*this);
  }
}

}  // namespace platform
