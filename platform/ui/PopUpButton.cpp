#include "platform/ui/PopUpButton.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include "platform/ui/BezierPath.hpp"
#include "platform/ui/GraphicsContext.hpp"
#include "platform/ui/Image.hpp"
#include "platform/ui/Menu.hpp"
#include "platform/ui/TextLayout.hpp"
#include "platform/ui/Window.hpp"

namespace platform {

namespace {
constexpr double kHeight = 21;
constexpr double kTextInset = 8;
constexpr double kArrowArea = 22;
}  // namespace

PopUpButton::Item* PopUpButton::itemAtIndex(int index) {
  if (index < 0 || index >= numberOfItems()) return nullptr;
  return &items_[static_cast<size_t>(index)];
}

std::vector<std::string> PopUpButton::itemTitles() const {
  std::vector<std::string> titles;
  for (const auto& i : items_) titles.push_back(i.title);
  return titles;
}

void PopUpButton::addItemWithTitle(const std::string& title) {
  // As the system does, a title already present is moved to the end rather than duplicated.
  int existing = indexOfItemWithTitle(title);
  if (existing >= 0) removeItemAtIndex(existing);
  Item item;
  item.title = title;
  items_.push_back(std::move(item));
  if (selected_ < 0) selected_ = 0;
  setNeedsDisplay();
}

void PopUpButton::addItemsWithTitles(const std::vector<std::string>& titles) {
  for (const auto& t : titles) addItemWithTitle(t);
}

void PopUpButton::insertItemWithTitle(const std::string& title, int index) {
  int existing = indexOfItemWithTitle(title);
  if (existing >= 0) removeItemAtIndex(existing);
  index = std::clamp(index, 0, numberOfItems());
  Item item;
  item.title = title;
  items_.insert(items_.begin() + index, std::move(item));
  if (selected_ < 0)
    selected_ = 0;
  else if (index <= selected_)
    ++selected_;
  setNeedsDisplay();
}

void PopUpButton::removeItemAtIndex(int index) {
  if (index < 0 || index >= numberOfItems()) return;
  items_.erase(items_.begin() + index);
  if (items_.empty())
    selected_ = -1;
  else if (index < selected_)
    --selected_;
  else if (index == selected_)
    selected_ = 0;
  setNeedsDisplay();
}

void PopUpButton::removeAllItems() {
  items_.clear();
  selected_ = -1;
  setNeedsDisplay();
}

int PopUpButton::indexOfItemWithTitle(const std::string& title) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].title == title) return static_cast<int>(i);
  return -1;
}

int PopUpButton::indexOfItemWithTag(int tag) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].tag == tag) return static_cast<int>(i);
  return -1;
}

const PopUpButton::Item* PopUpButton::selectedItem() const {
  return selected_ >= 0 ? &items_[static_cast<size_t>(selected_)] : nullptr;
}

std::string PopUpButton::titleOfSelectedItem() const {
  if (menu_) {
    MenuItem* shown = menuItem();
    return shown ? shown->title() : std::string();
  }
  const Item* i = selectedItem();
  return i ? i->title : std::string();
}

void PopUpButton::selectItemAtIndex(int index) {
  selected_ = (index >= 0 && index < numberOfItems()) ? index : -1;
  setNeedsDisplay();
}

void PopUpButton::selectItemWithTitle(const std::string& title) { selectItemAtIndex(indexOfItemWithTitle(title)); }

bool PopUpButton::selectItemWithTag(int tag) {
  int i = indexOfItemWithTag(tag);
  if (i < 0) return false;
  selectItemAtIndex(i);
  return true;
}

bool PopUpButton::chooseItem(int index) {
  const Item* item = index >= 0 && index < numberOfItems() ? &items_[static_cast<size_t>(index)] : nullptr;
  if (!isEnabled() || !item || item->hidden || !item->enabled) return false;
  selectItemAtIndex(index);
  sendAction();
  return true;
}

void PopUpButton::setMenu(std::shared_ptr<Menu> menu) {
  menu_ = std::move(menu);
  displayed_.reset();
  selectedMenuItem_.reset();
  setNeedsDisplay();
}

MenuItem* PopUpButton::menuItem() const { return displayed_.lock().get(); }

void PopUpButton::setMenuItem(MenuItem* item) {
  displayed_ = item ? item->weak_from_this() : std::weak_ptr<MenuItem>();
  setNeedsDisplay();
}

void PopUpButton::selectItem(MenuItem* item) {
  selectedMenuItem_ = item ? item->weak_from_this() : std::weak_ptr<MenuItem>();
  if (usesItemFromMenu_) setMenuItem(item);
}

MenuItem* PopUpButton::selectedMenuItem() const { return selectedMenuItem_.lock().get(); }

void PopUpButton::mouseDown(const Event&) {
  if (!isEnabled()) return;
  Window* w = window();
  Rect inWindow = convertRectTo(bounds(), nullptr);
  Point at = w ? w->convertPointToScreen({inWindow.x(), inWindow.maxY()}) : inWindow.origin;
  auto keep = std::static_pointer_cast<PopUpButton>(shared_from_this());
  if (menu_) {
    auto menu = menu_;
    if (menu->popUpMenuPositioningItem(menuItem(), at) && usesItemFromMenu_) selectItem(menu->highlightedItem());
    return;
  }
  // The flat list, shown as a menu for the time of the click, titled by the button's
  // identifier so that a scripted choice can name it.
  auto list = Menu::create(identifier());
  for (int i = 0; i < numberOfItems(); ++i) {
    const Item& item = items_[static_cast<size_t>(i)];
    auto entry = list->addItemWithTitle(item.title, [keep, i](MenuItem&) { keep->chooseItem(i); });
    entry->setHidden(item.hidden);
    entry->setEnabled(item.enabled);
    entry->setTag(item.tag);
  }
  list->popUpMenuPositioningItem(list->itemAtIndex(selected_), at);
}

Size PopUpButton::intrinsicContentSize() const {
  double widest = 0;
  for (const auto& i : items_)
    if (!i.hidden) widest = std::max(widest, TextLayout::measure(i.title, font_).width);
  // Any item of the menu or its submenus may be the one shown.
  std::function<void(const Menu&)> measure = [&](const Menu& m) {
    for (const auto& item : m.items()) {
      if (item->isHidden()) continue;
      widest = std::max(widest, TextLayout::measure(item->title(), font_).width);
      if (item->submenu()) measure(*item->submenu());
    }
  };
  if (menu_) measure(*menu_);
  return {std::ceil(widest + kTextInset + kArrowArea), kHeight};
}

std::shared_ptr<Image> PopUpButton::image() const {
  if (menu_) {
    MenuItem* shown = menuItem();
    return shown ? shown->image() : nullptr;
  }
  if (selected_ < 0 || selected_ >= numberOfItems()) return nullptr;
  return items_[static_cast<size_t>(selected_)].image;
}

void PopUpButton::draw(GraphicsContext& context, const Rect&) {
  Rect b = bounds();
  drawBezel(context, b);
  drawImage(context, b);
  drawTitle(context, AttributedString(titleOfSelectedItem()),
            {b.x() + kTextInset, b.y(), std::max(0.0, b.width() - kTextInset - kArrowArea), b.height()});
  if (hasKeyboardFocus()) drawFocusRing(context, {b.x(), b.midY() - kHeight / 2 - 1, b.width(), kHeight + 2});
}

bool PopUpButton::becomeFirstResponder() {
  setNeedsDisplay();
  return true;
}

bool PopUpButton::resignFirstResponder() {
  setNeedsDisplay();
  return true;
}

void PopUpButton::keyDown(const Event& e) {
  if (e.keyCode == KeyCode::space && !(e.modifierFlags & (ModifierFlags::control | ModifierFlags::command | ModifierFlags::option))) {
    auto keep = shared_from_this();
    mouseDown(e);
    return;
  }
  Control::keyDown(e);
}

void PopUpButton::drawBezel(GraphicsContext& context, const Rect& b) {
  bool dark = context.appearance().isDark();
  Rect r{b.x() + 0.5, b.midY() - kHeight / 2 + 0.5, b.width() - 1, kHeight - 1};
  BezierPath bezel = BezierPath::roundedRect(r, 5, 5);
  context.setFillColor(dark ? Color::white(1, 0.18) : Color::whiteColor());
  bezel.fill(context);
  context.setStrokeColor(dark ? Color::white(1, 0.12) : Color::blackColor().withAlphaComponent(0.2));
  bezel.stroke(context);

  // The accent cap with its up and down chevrons.
  Rect cap{r.maxX() - 17, r.y() + 2, 15, r.height() - 4};
  context.setFillColor(isEnabled() ? Color::controlAccentColor() : Color::tertiaryLabelColor());
  BezierPath::roundedRect(cap, 4, 4).fill(context);
  context.setStrokeColor(Color::whiteColor());
  for (int dir : {1, -1}) {
    BezierPath chevron;
    double cy = cap.midY() + dir * 2.5;
    chevron.moveTo({cap.midX() - 3, cy});
    chevron.lineTo({cap.midX(), cy + dir * 2.5});
    chevron.lineTo({cap.midX() + 3, cy});
    chevron.setLineWidth(1.5);
    chevron.setLineCapStyle(LineCapStyle::round);
    chevron.setLineJoinStyle(LineJoinStyle::round);
    chevron.stroke(context);
  }
}

void PopUpButton::drawImage(GraphicsContext& context, const Rect& b) {
  auto img = image();
  if (!img) return;
  Size s = img->size();
  Rect r{b.x() + 4, b.midY() - s.height / 2, s.width, s.height};
  Color tint = Color::labelColor();
  context.drawImage(*img, r, isEnabled() ? 1.0 : 0.5, CompositingOperation::sourceOver,
                    img->isTemplate() ? &tint : nullptr);
}

Rect PopUpButton::drawTitle(GraphicsContext& context, const AttributedString& title, const Rect& frame) {
  ParagraphStyle style;
  style.font = font_;
  style.alignment = TextAlignment::left;
  style.lineBreakMode = LineBreakMode::byTruncatingTail;
  style.color = isEnabled() ? Color::labelColor() : Color::disabledControlTextColor();
  double lineHeight = TextLayout::measure(title.empty() ? std::string(" ") : title.string(), font_).height;
  Rect r{frame.x(), frame.midY() - lineHeight / 2, frame.width(), lineHeight};
  context.drawText(title, r, style);
  return r;
}

std::string PopUpButton::dumpAttributes() const {
  std::string s = " selected=" + std::to_string(selected_) + " title=" + dumpQuoted(titleOfSelectedItem()) + " items=[";
  for (size_t i = 0; i < items_.size(); ++i) {
    if (i) s += ", ";
    s += dumpQuoted(items_[i].title);
    if (items_[i].hidden) s += " hidden";
    if (!items_[i].enabled) s += " disabled";
  }
  return s + "]" + Control::dumpAttributes();
}

}  // namespace platform
