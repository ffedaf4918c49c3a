#include "platform/ui/StatusItem.hpp"

#include <algorithm>

#include "platform/ui/Application.hpp"
#include "platform/ui/BezierPath.hpp"
#include "platform/ui/GraphicsContext.hpp"
#include "platform/ui/Image.hpp"

namespace platform {

void StatusBarButton::highlight(bool on) {
  if (on == highlightedLook_) return;
  highlightedLook_ = on;
  setNeedsDisplay();
  if (Window* w = window())
    if (auto* siw = dynamic_cast<StatusItemWindow*>(w)) siw->statusItem().changed();
}

void StatusBarButton::draw(GraphicsContext& context, const Rect&) {
  Rect b = bounds();
  if (highlightedLook_) {
    context.setFillColor(Color::labelColor().withAlphaComponent(0.2));
    BezierPath::roundedRect(b.insetBy(1, 1), 4, 4).fill(context);
  }
  if (!image()) return;
  Size s = image()->size();
  Rect r{std::round(b.midX() - s.width / 2), std::round(b.midY() - s.height / 2), s.width, s.height};
  context.drawImage(*image(), r);  // a template draws in the label colour
}

std::string StatusBarButton::dumpAttributes() const {
  return Button::dumpAttributes() + (highlightedLook_ ? " highlighted" : "");
}

StatusItemWindow::StatusItemWindow(Rect frame, StatusItem& item)
    : Panel(frame, WindowStyleMask::borderless | WindowStyleMask::nonactivatingPanel), item_(item) {
  setLevel(WindowLevel::status);
  setOpaque(false);
  setBackgroundColor(Color::clearColor());
  setHasShadow(false);
}

StatusItem::StatusItem(double length) : length_(length < 0 ? 26 : length) {
  double h = StatusBar::system().thickness();
  button_ = std::make_shared<StatusBarButton>(Rect(0, 0, length_, h));
  button_->setBordered(false);
  button_->setButtonType(ButtonType::momentaryChange);
  window_ = std::make_shared<StatusItemWindow>(Rect(0, 0, length_, h), *this);
  window_->setContentView(button_);
}

StatusItem::~StatusItem() {
  StatusBar::system().removeStatusItem(*this);
  window_->orderOut();
}

void StatusItem::setLength(double length) {
  length_ = length < 0 ? 26 : length;
  Rect f = window_->frame();
  window_->setFrame({f.origin, {length_, f.height()}});
  changed();
}

void StatusItem::setVisible(bool v) {
  visible_ = v;
  if (v) window_->orderFront();
  else window_->orderOut();
  changed();
}

void StatusItem::setToolTip(std::string t) {
  if (t == toolTip_) return;
  toolTip_ = std::move(t);
  changed();
}

void StatusItem::setIconName(std::string name) {
  if (name == iconName_) return;
  iconName_ = std::move(name);
  changed();
}

void StatusItem::changed() { Application::shared().host().statusItemChanged(*this); }

StatusBar& StatusBar::system() {
  static StatusBar* bar = new StatusBar();
  return *bar;
}

std::shared_ptr<StatusItem> StatusBar::statusItemWithLength(double length) {
  std::shared_ptr<StatusItem> item(new StatusItem(length));
  items_.push_back(item.get());
  item->window_->orderFront();
  Application::shared().host().statusItemAdded(*item);
  return item;
}

void StatusBar::removeStatusItem(StatusItem& item) {
  auto it = std::find(items_.begin(), items_.end(), &item);
  if (it == items_.end()) return;
  items_.erase(it);
  Application::shared().host().statusItemRemoved(item);
}

}  // namespace platform
