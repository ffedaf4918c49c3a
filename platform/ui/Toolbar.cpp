/*
 * Lays out, draws and handles clicks for a row of toolbar items shown in a view that the toolbar
 * creates on first request. Item rectangles are not cached: drawing, hit testing and rectOfItem
 * each compute them from the current items, so a change only needs a redraw. A click goes from the
 * view to clickItem, which may update the selection and then runs the item's action. Items point
 * back to their toolbar and the view holds a plain reference to it, so the destructor has to cut
 * both ties.
 */
#include "platform/ui/Toolbar.hpp"

#include <algorithm>
#include <cmath>

#include "platform/ui/BezierPath.hpp"
#include "platform/ui/Control.hpp"
#include "platform/ui/Font.hpp"
#include "platform/ui/GraphicsContext.hpp"
#include "platform/ui/Image.hpp"
#include "platform/ui/TextLayout.hpp"
#include "platform/ui/Window.hpp"

namespace platform {

namespace {

constexpr double kImage = 24;
constexpr double kMinItemWidth = 48;
constexpr double kSpaceWidth = 8;
constexpr double kMargin = 8;

Font labelFont() { return Font::systemFont(11); }

// Draws the items and turns clicks into Toolbar::clickItem. Items sit left to right; in the
// preference style (and with no flexible space) they are centred.
class ToolbarView : public View {
 public:
  explicit ToolbarView(Toolbar& toolbar) : toolbar_(toolbar) {}
  std::string className() const override { return "Toolbar"; }

  // Returns one rectangle per item in item order, spaces included, so an index here is also an
  // index into items(). A label 30.2 wide needs 47 with its padding and is raised to 48; one 60.5
  // wide gets 77.
  std::vector<Rect> itemRects() const {
    const auto& items = toolbar_.items();
    std::vector<double> widths;
    double total = 0;
    int flexible = 0;
    for (auto& item : items) {
      double w = 0;
      if (item->identifier() == ToolbarItem::flexibleSpaceItemIdentifier())
        ++flexible;
      else if (item->isSpace())
        w = kSpaceWidth;
      else
        w = std::max(kMinItemWidth, std::ceil(TextLayout::measure(item->label(), labelFont()).width + 16));
      widths.push_back(w);
      total += w;
    }
    Rect b = bounds();
    // Room left for flexible spaces: a 400-point bar with items totalling 150 has 234 to spare, so
    // two flexible spaces get 117 each.
    double spare = std::max(0.0, b.width() - 2 * kMargin - total);
    // In the preference style flexible spaces keep zero width. Since a bar without flexible spaces
    // is also centred, the division by flexible below never sees zero.
    bool centred = flexible == 0 || style() == WindowToolbarStyle::preference;
    double x = centred ? std::round(b.midX() - total / 2) : kMargin;
    std::vector<Rect> rects;
    for (size_t i = 0; i < items.size(); ++i) {
      double w = widths[i];
      if (!centred && items[i]->identifier() == ToolbarItem::flexibleSpaceItemIdentifier()) w = spare / flexible;
      rects.push_back({x, 0, w, b.height()});
      x += w;
    }
    return rects;
  }

  WindowToolbarStyle style() const {
    Window* w = toolbar_.window();
    return w ? w->toolbarStyle() : WindowToolbarStyle::automatic;
  }

  void mouseDown(const Event& e) override {
    Point p = convertPoint(e.locationInWindow, nullptr);
    auto rects = itemRects();
    for (size_t i = 0; i < rects.size(); ++i)
      if (rects[i].contains(p)) {
        // The action may release the toolbar, which would leave toolbar_ dangling during the call.
        auto keep = toolbar_.shared_from_this();
        toolbar_.clickItem(static_cast<int>(i));
        return;
      }
  }

  void draw(GraphicsContext& context, const Rect&) override {
    Rect b = bounds();
    bool dark = context.appearance().isDark();
    context.fillRect(b, dark ? Color::white(1, 0.06) : Color::white(0.96));
    context.fillRect({b.x(), b.y(), b.width(), 1}, Color::separatorColor());
    auto rects = itemRects();
    const auto& items = toolbar_.items();
    for (size_t i = 0; i < items.size(); ++i) {
      const ToolbarItem& item = *items[i];
      if (item.isSpace()) continue;
      Rect r = rects[i];
      // An empty identifier means no selection, so it must not match an item whose own identifier
      // is empty.
      bool selected = !toolbar_.selectedItemIdentifier().empty() && item.identifier() == toolbar_.selectedItemIdentifier();
      if (selected) {
        context.setFillColor(dark ? Color::white(1, 0.15) : Color::blackColor().withAlphaComponent(0.08));
        BezierPath::roundedRect(r.insetBy(2, 4), 6, 6).fill(context);
      }
      // Disabled wins over selected for the tint, which reaches only template images; others keep
      // their own colours.
      Color tint = !item.isEnabled() ? Color::tertiaryLabelColor()
                   : selected        ? Color::controlAccentColor()
                                     : Color::secondaryLabelColor();
      if (item.image()) {
        // In a bar 52 high the image spans y 22 to 46, clear of the label that starts at y 5.
        Rect ir{r.midX() - kImage / 2, r.maxY() - 6 - kImage, kImage, kImage};
        context.drawImage(*item.image(), ir, 1.0, CompositingOperation::sourceOver,
                          item.image()->isTemplate() ? &tint : nullptr);
      }
      ParagraphStyle style;
      style.font = labelFont();
      style.alignment = TextAlignment::center;
      style.lineBreakMode = LineBreakMode::byTruncatingTail;
      style.color = selected ? Color::controlAccentColor() : Color::labelColor();
      // Measuring a space gives every label the same height, whatever its text.
      double lineHeight = TextLayout::measure(" ", style.font).height;
      context.drawText(AttributedString(item.label()), {r.x(), 5, r.width(), lineHeight}, style);
    }
  }

  std::string dumpAttributes() const override {
    std::string s = " items=[";
    const auto& items = toolbar_.items();
    for (size_t i = 0; i < items.size(); ++i) s += (i ? ", " : "") + items[i]->identifier();
    s += "]";
    if (!toolbar_.selectedItemIdentifier().empty()) s += " selected=" + toolbar_.selectedItemIdentifier();
    return s;
  }

 private:
  Toolbar& toolbar_;
};

}  // namespace

const std::string& ToolbarItem::spaceItemIdentifier() {
  static const std::string id = "space";
  return id;
}

const std::string& ToolbarItem::flexibleSpaceItemIdentifier() {
  static const std::string id = "flexibleSpace";
  return id;
}

// An item outside a toolbar just stores the value. Inside one, the redraw also picks up the new
// width.
void ToolbarItem::setLabel(std::string l) {
  label_ = std::move(l);
  if (toolbar_) toolbar_->changed();
}

void ToolbarItem::setImage(std::shared_ptr<Image> i) {
  image_ = std::move(i);
  if (toolbar_) toolbar_->changed();
}

// Items are shared and may outlive the toolbar, so their back pointers are cleared. The view is
// taken out of its superview because it would otherwise go on drawing through a dead reference.
Toolbar::~Toolbar() {
  for (auto& i : items_) i->toolbar_ = nullptr;
  if (view_) view_->removeFromSuperview();
}

// An item belongs to one toolbar at a time, so it is first taken out of its old one. A negative or
// too large index appends.
void Toolbar::insertItem(std::shared_ptr<ToolbarItem> item, int index) {
  if (!item) return;
  if (item->toolbar_ && item->toolbar_ != this) {
    auto& others = item->toolbar_->items_;
    std::erase(others, item);
  }
  // Inserting an item already here moves it, and the index counts after the removal: A, B, C with
  // A inserted at 2 becomes B, C, A.
  std::erase(items_, item);
  item->toolbar_ = this;
  if (index < 0 || index > static_cast<int>(items_.size())) index = static_cast<int>(items_.size());
  items_.insert(items_.begin() + index, std::move(item));
  changed();
}

void Toolbar::removeItemAtIndex(int index) {
  if (index < 0 || index >= static_cast<int>(items_.size())) return;
  // Cleared before the erase, which may drop the last reference to the item.
  items_[static_cast<size_t>(index)]->toolbar_ = nullptr;
  items_.erase(items_.begin() + index);
  changed();
}

// An empty identifier clears the selection.
void Toolbar::setSelectedItemIdentifier(std::string identifier) {
  selected_ = std::move(identifier);
  changed();
}

void Toolbar::clickItem(int index) {
  if (index < 0 || index >= static_cast<int>(items_.size())) return;
  // A shared copy keeps the item alive if the delegate or the action removes it.
  auto item = items_[static_cast<size_t>(index)];
  if (item->isSpace() || !item->isEnabled()) return;
  // Selection changes before the action runs, so the action sees the new one. Items the delegate
  // does not list still run their action.
  if (delegate_.selectableItemIdentifiers) {
    auto selectable = delegate_.selectableItemIdentifiers(*this);
    if (std::find(selectable.begin(), selectable.end(), item->identifier()) != selectable.end())
      setSelectedItemIdentifier(item->identifier());
  }
  if (item->action_) {
    // Copied so that the action can replace itself while running.
    auto action = item->action_;
    action(*item);
  }
}

// Creates the view if needed; the cast relies on view() making a ToolbarView. The rectangle is in
// that view's coordinates.
Rect Toolbar::rectOfItem(int index) {
  if (index < 0 || index >= static_cast<int>(items_.size())) return {};
  return static_cast<ToolbarView&>(*view()).itemRects()[static_cast<size_t>(index)];
}

const std::shared_ptr<View>& Toolbar::view() {
  if (!view_) view_ = std::make_shared<ToolbarView>(*this);
  return view_;
}

// Without a view there is nothing to redraw; one made later reads the current items.
void Toolbar::changed() {
  if (view_) view_->setNeedsDisplay();
}

}  // namespace platform
