#include "platform/ui/TabView.hpp"

#include <algorithm>
#include <cmath>

#include "platform/ui/BezierPath.hpp"
#include "platform/ui/Control.hpp"
#include "platform/ui/Font.hpp"
#include "platform/ui/GraphicsContext.hpp"
#include "platform/ui/TextLayout.hpp"

namespace platform {

namespace {
constexpr double kStripHeight = 24;
constexpr double kTabPadding = 12;
constexpr double kContentInset = 7;

Font tabFont() { return Font::systemFont(0); }
}  // namespace

void TabViewItem::setLabel(std::string l) {
  label_ = std::move(l);
  if (tabView_) tabView_->setNeedsDisplay();
}

void TabViewItem::setView(std::shared_ptr<View> v) {
  view_ = std::move(v);
  if (tabView_ && tabView_->selectedTabViewItem() == this) tabView_->showSelectedView();
}

TabView::~TabView() {
  for (auto& i : items_) i->tabView_ = nullptr;
}

void TabView::insertTabViewItem(std::shared_ptr<TabViewItem> item, int index) {
  if (!item) return;
  if (item->tabView_) item->tabView_->removeTabViewItem(item.get());
  item->tabView_ = this;
  index = std::clamp(index, 0, numberOfTabViewItems());
  items_.insert(items_.begin() + index, item);
  if (!selectedTabViewItem()) selectTabViewItem(item.get());
  setNeedsDisplay();
}

void TabView::removeTabViewItem(const TabViewItem* item) {
  int index = indexOfTabViewItem(item);
  if (index < 0) return;
  auto gone = items_[static_cast<size_t>(index)];
  items_.erase(items_.begin() + index);
  gone->tabView_ = nullptr;
  if (selectedTabViewItem() == gone.get()) {
    selected_.reset();
    if (!items_.empty()) selectTabViewItemAtIndex(std::min(index, numberOfTabViewItems() - 1));
    else showSelectedView();
  }
  setNeedsDisplay();
}

TabViewItem* TabView::tabViewItemAtIndex(int index) const {
  if (index < 0 || index >= numberOfTabViewItems()) return nullptr;
  return items_[static_cast<size_t>(index)].get();
}

int TabView::indexOfTabViewItem(const TabViewItem* item) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].get() == item) return static_cast<int>(i);
  return -1;
}

void TabView::selectTabViewItem(const TabViewItem* item) {
  int index = indexOfTabViewItem(item);
  if (index < 0 || item == selectedTabViewItem()) return;
  auto chosen = items_[static_cast<size_t>(index)];
  selected_ = chosen;
  showSelectedView();
  setNeedsDisplay();
  if (delegate_.didSelectTabViewItem) {
    auto f = delegate_.didSelectTabViewItem;
    f(*this, *chosen);
  }
}

void TabView::showSelectedView() {
  TabViewItem* item = selectedTabViewItem();
  std::shared_ptr<View> next = item ? item->view() : nullptr;
  if (shown_ && shown_ != next && shown_->superview() == this) shown_->removeFromSuperview();
  shown_ = next;
  if (!next) return;
  if (next->superview() != this) addSubview(next);
  next->setFrame(contentRect());
  next->setAutoresizingMask(Autoresizing::widthSizable | Autoresizing::heightSizable);
}

void TabView::frameDidChange(Size oldSize) {
  View::frameDidChange(oldSize);
  if (shown_) shown_->setFrame(contentRect());
}

Rect TabView::contentRect() const {
  Rect b = bounds();
  double top = b.maxY() - kStripHeight - kContentInset;
  return {b.x() + kContentInset, b.y() + kContentInset, std::max(0.0, b.width() - 2 * kContentInset),
          std::max(0.0, top - b.y() - kContentInset)};
}

Rect TabView::rectOfTab(int index) const {
  if (index < 0 || index >= numberOfTabViewItems()) return {};
  std::vector<double> widths;
  double total = 0;
  for (auto& i : items_) {
    widths.push_back(std::ceil(TextLayout::measure(i->label().empty() ? " " : i->label(), tabFont()).width + 2 * kTabPadding));
    total += widths.back();
  }
  Rect b = bounds();
  double x = std::round(b.midX() - total / 2);
  for (int i = 0; i < index; ++i) x += widths[static_cast<size_t>(i)];
  return {x, b.maxY() - kStripHeight, widths[static_cast<size_t>(index)], kStripHeight};
}

void TabView::mouseDown(const Event& e) {
  Point p = convertPoint(e.locationInWindow, nullptr);
  for (int i = 0; i < numberOfTabViewItems(); ++i)
    if (rectOfTab(i).contains(p)) {
      auto keep = shared_from_this();
      selectTabViewItemAtIndex(i);
      return;
    }
  View::mouseDown(e);
}

void TabView::draw(GraphicsContext& context, const Rect&) {
  Rect b = bounds();
  bool dark = context.appearance().isDark();
  // The box the tabs sit on, its top edge through the middle of the strip.
  Rect box{b.x() + 0.5, b.y() + 0.5, b.width() - 1, b.height() - kStripHeight / 2 - 1};
  BezierPath boxPath = BezierPath::roundedRect(box, 5, 5);
  context.setFillColor(dark ? Color::white(1, 0.05) : Color::blackColor().withAlphaComponent(0.03));
  boxPath.fill(context);
  context.setStrokeColor(dark ? Color::white(1, 0.12) : Color::blackColor().withAlphaComponent(0.15));
  boxPath.stroke(context);
  if (items_.empty()) return;

  Rect first = rectOfTab(0), last = rectOfTab(numberOfTabViewItems() - 1);
  Rect strip{first.x() + 0.5, first.y() + 2.5, last.maxX() - first.x() - 1, kStripHeight - 5};
  BezierPath stripPath = BezierPath::roundedRect(strip, 5, 5);
  context.setFillColor(dark ? Color::white(1, 0.18) : Color::whiteColor());
  stripPath.fill(context);
  int selected = indexOfSelectedTabViewItem();
  for (int i = 0; i < numberOfTabViewItems(); ++i) {
    Rect tab = rectOfTab(i);
    Rect inner{tab.x() + 0.5, strip.y(), tab.width() - 1, strip.height()};
    if (i == selected) {
      context.setFillColor(Color::controlAccentColor());
      BezierPath::roundedRect(inner, 5, 5).fill(context);
    } else if (i > 0 && i - 1 != selected) {
      BezierPath divider;
      divider.moveTo({tab.x(), strip.y() + 4});
      divider.lineTo({tab.x(), strip.maxY() - 4});
      context.setStrokeColor(Color::separatorColor());
      divider.stroke(context);
    }
    ParagraphStyle style;
    style.font = tabFont();
    style.alignment = TextAlignment::center;
    style.lineBreakMode = LineBreakMode::byTruncatingTail;
    style.color = i == selected ? Color::whiteColor() : Color::labelColor();
    const std::string& label = items_[static_cast<size_t>(i)]->label();
    double lineHeight = TextLayout::measure(label.empty() ? " " : label, style.font).height;
    context.drawText(AttributedString(label), {tab.x(), tab.midY() - lineHeight / 2, tab.width(), lineHeight}, style);
  }
  context.setStrokeColor(dark ? Color::white(1, 0.12) : Color::blackColor().withAlphaComponent(0.2));
  stripPath.stroke(context);
}

std::string TabView::dumpAttributes() const {
  std::string s = " tabs=[";
  for (size_t i = 0; i < items_.size(); ++i) s += (i ? ", " : "") + dumpQuoted(items_[i]->label());
  return s + "] selected=" + std::to_string(indexOfSelectedTabViewItem());
}

}  // namespace platform
