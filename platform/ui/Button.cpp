#include "platform/ui/Button.hpp"

#include <cmath>

#include "platform/ui/BezierPath.hpp"
#include "platform/ui/GraphicsContext.hpp"
#include "platform/ui/Image.hpp"
#include "platform/ui/TextLayout.hpp"

namespace platform {

namespace {
constexpr double kCheckBox = 14;
constexpr double kCheckGap = 4;
constexpr double kPushHeight = 21;
constexpr double kPushPadding = 14;
}  // namespace

std::shared_ptr<Button> Button::buttonWithTitle(const std::string& title, Action action) {
  auto b = std::make_shared<Button>();
  b->setTitle(title);
  b->setAction(std::move(action));
  b->setAlignment(TextAlignment::center);
  b->sizeToFit();
  return b;
}

std::shared_ptr<Button> Button::checkboxWithTitle(const std::string& title, Action action) {
  auto b = std::make_shared<Button>();
  b->setTitle(title);
  b->setButtonType(ButtonType::switchButton);
  b->setAction(std::move(action));
  b->sizeToFit();
  return b;
}

std::shared_ptr<Button> Button::radioButtonWithTitle(const std::string& title, Action action) {
  auto b = checkboxWithTitle(title, std::move(action));
  b->setButtonType(ButtonType::radio);
  return b;
}

std::string Button::className() const {
  if (type_ == ButtonType::switchButton) return "Checkbox";
  if (type_ == ButtonType::radio) return "RadioButton";
  return "Button";
}

void Button::setState(ControlState s) {
  if (s == ControlState::mixed && !allowsMixedState_) s = ControlState::on;
  if (s == state_) return;
  state_ = s;
  setNeedsDisplay();
}

bool Button::togglesState() const {
  switch (type_) {
    case ButtonType::pushOnPushOff:
    case ButtonType::toggle:
    case ButtonType::switchButton:
    case ButtonType::radio:
    case ButtonType::onOff: return true;
    default: return false;
  }
}

void Button::performClick() {
  if (!isEnabled()) return;
  if (togglesState()) {
    if (type_ == ButtonType::radio)
      setState(ControlState::on);
    else if (state_ == ControlState::off && allowsMixedState_)
      setState(ControlState::mixed);  // off, mixed, on, off: the system's cycle
    else
      setState(state_ == ControlState::on ? ControlState::off : ControlState::on);
  }
  sendAction();
}

Size Button::intrinsicContentSize() const {
  Size text = title_.empty() ? Size{0, font_.defaultLineHeight()} : TextLayout::measure(title_, font_);
  Size img = image_ && imagePosition_ != ImagePosition::noImage ? image_->size() : Size{};
  if (isCheckLike()) {
    double w = kCheckBox + (title_.empty() ? 0 : kCheckGap + text.width + 2);
    return {std::ceil(w), std::ceil(std::max(kCheckBox + 2, text.height))};
  }
  double content = text.width;
  if (imagePosition_ == ImagePosition::imageOnly)
    content = img.width;
  else if (img.width > 0)
    content += img.width + (title_.empty() ? 0 : 4);
  if (!bordered_) return {std::ceil(content), std::ceil(std::max(text.height, img.height))};
  return {std::ceil(content + 2 * kPushPadding), std::max(kPushHeight, std::ceil(img.height + 6))};
}

void Button::drawBezel(GraphicsContext& context, const Rect& b) {
  if (!bordered_) return;
  bool dark = context.appearance().isDark();
  Rect r = {b.x() + 0.5, b.midY() - kPushHeight / 2 + 0.5, b.width() - 1, kPushHeight - 1};
  if (bezel_ != BezelStyle::rounded) r = b.insetBy(0.5, 0.5);
  double radius = bezel_ == BezelStyle::inlineStyle || bezel_ == BezelStyle::recessed ? r.height() / 2 : 5;
  if (bezel_ == BezelStyle::smallSquare || bezel_ == BezelStyle::shadowlessSquare) radius = 0;
  BezierPath path = BezierPath::roundedRect(r, radius, radius);
  bool pressed = isHighlighted() || (togglesState() && state_ == ControlState::on && !isCheckLike());
  Color fill = isDefaultButton() && isEnabled() ? Color::controlAccentColor()
               : dark                           ? Color::white(1, 0.18)
                                                : Color::whiteColor();
  if (pressed)
    fill = isDefaultButton() ? Color::controlAccentColor().withAlphaComponent(0.8)
                             : (dark ? Color::white(1, 0.3) : Color::white(0.85));
  context.setFillColor(fill);
  path.fill(context);
  context.setStrokeColor(dark ? Color::white(1, 0.12) : Color::blackColor().withAlphaComponent(0.2));
  path.stroke(context);
}

void Button::drawCheck(GraphicsContext& context, const Rect& box) {
  bool on = state_ != ControlState::off;
  bool dark = context.appearance().isDark();
  double radius = type_ == ButtonType::radio ? box.width() / 2 : 3;
  BezierPath frame = BezierPath::roundedRect(box.insetBy(0.5, 0.5), radius, radius);
  Color accent = isEnabled() ? Color::controlAccentColor() : Color::tertiaryLabelColor();
  context.setFillColor(on ? accent : (dark ? Color::white(1, 0.1) : Color::whiteColor()));
  frame.fill(context);
  context.setStrokeColor(on ? accent : Color::labelColor().withAlphaComponent(0.35));
  frame.stroke(context);
  if (!on) return;
  context.setStrokeColor(Color::whiteColor());
  context.setFillColor(Color::whiteColor());
  bool yUp = !context.isFlipped();
  auto y = [&](double fromTop) { return yUp ? box.maxY() - fromTop : box.minY() + fromTop; };
  if (type_ == ButtonType::radio) {
    BezierPath::oval(Rect(box.midX() - 3, box.midY() - 3, 6, 6)).fill(context);
  } else if (state_ == ControlState::mixed) {
    BezierPath dash;
    dash.moveTo({box.minX() + 3.5, box.midY()});
    dash.lineTo({box.maxX() - 3.5, box.midY()});
    dash.setLineWidth(2);
    dash.setLineCapStyle(LineCapStyle::round);
    dash.stroke(context);
  } else {
    BezierPath tick;
    tick.moveTo({box.minX() + 3.5, y(7.5)});
    tick.lineTo({box.minX() + 6, y(10.5)});
    tick.lineTo({box.maxX() - 3, y(3.5)});
    tick.setLineWidth(2);
    tick.setLineCapStyle(LineCapStyle::round);
    tick.setLineJoinStyle(LineJoinStyle::round);
    tick.stroke(context);
  }
}

ParagraphStyle Button::titleStyle() const {
  ParagraphStyle style;
  style.font = font_;
  style.lineBreakMode = LineBreakMode::byTruncatingTail;
  style.color = isEnabled() ? Color::labelColor() : Color::disabledControlTextColor();
  if (!isCheckLike() && isDefaultButton() && isEnabled() && bordered_) style.color = Color::whiteColor();
  style.alignment = isCheckLike()                          ? TextAlignment::left
                    : alignment_ == TextAlignment::natural ? TextAlignment::center
                                                           : alignment_;
  return style;
}

void Button::draw(GraphicsContext& context, const Rect&) {
  Rect b = bounds();
  if (isCheckLike()) {
    double lineHeight = TextLayout::measure(title_.empty() ? std::string(" ") : title_, font_).height;
    Rect box{b.minX(), b.midY() - kCheckBox / 2, kCheckBox, kCheckBox};
    drawCheck(context, box);
    double x = kCheckBox + kCheckGap;
    context.drawText(AttributedString(title_),
                     {x, b.midY() - lineHeight / 2, std::max(0.0, b.width() - x), lineHeight}, titleStyle());
    if (hasKeyboardFocus()) drawFocusRing(context, box.insetBy(-2, -2));
    return;
  }
  drawBezel(context, b);
  drawInterior(context, b);
  if (hasKeyboardFocus()) drawFocusRing(context, b);
}

bool Button::becomeFirstResponder() {
  setNeedsDisplay();
  return true;
}

bool Button::resignFirstResponder() {
  setNeedsDisplay();
  return true;
}

void Button::keyDown(const Event& e) {
  if (e.keyCode == KeyCode::space && !(e.modifierFlags & (ModifierFlags::control | ModifierFlags::command | ModifierFlags::option)) &&
      isEnabled()) {
    auto keep = shared_from_this();
    performClick();
    return;
  }
  Control::keyDown(e);
}

void Button::drawInterior(GraphicsContext& context, const Rect& b) {
  Rect content = bordered_ ? b.insetBy(kPushPadding / 2, 0) : b;
  if (image_ && imagePosition_ != ImagePosition::noImage) {
    Size is = image_->size();
    Rect ir{content.midX() - is.width / 2, b.midY() - is.height / 2, is.width, is.height};
    if (imagePosition_ == ImagePosition::imageLeft || imagePosition_ == ImagePosition::imageLeading) {
      double textW = TextLayout::measure(title_, font_).width;
      double total = is.width + (title_.empty() ? 0 : 4 + textW);
      ir.origin.x = content.midX() - total / 2;
      content = {ir.maxX() + 4, content.y(), content.maxX() - ir.maxX() - 4, content.height()};
    }
    drawImage(context, *image_, ir);
    if (imagePosition_ == ImagePosition::imageOnly) return;
  }
  drawTitle(context, AttributedString(title_), content);
}

void Button::drawImage(GraphicsContext& context, const Image& image, const Rect& frame) {
  std::optional<Color> tint = tint_;
  if (!tint && image.isTemplate()) tint = isDefaultButton() ? Color::whiteColor() : Color::labelColor();
  context.drawImage(image, frame, isEnabled() ? 1.0 : 0.5, CompositingOperation::sourceOver, tint ? &*tint : nullptr);
}

Rect Button::drawTitle(GraphicsContext& context, const AttributedString& title, const Rect& frame) {
  ParagraphStyle style = titleStyle();
  if (image_ && (imagePosition_ == ImagePosition::imageLeft || imagePosition_ == ImagePosition::imageLeading))
    style.alignment = TextAlignment::left;
  double lineHeight = TextLayout::measure(title.empty() ? std::string(" ") : title.string(), style.font).height;
  Rect r{frame.x(), frame.midY() - lineHeight / 2, frame.width(), lineHeight};
  context.drawText(title, r, style);
  return r;
}

void Button::mouseDown(const Event&) {
  if (!isEnabled()) return;
  tracking_ = true;
  setHighlighted(true);
}

void Button::mouseDragged(const Event& e) {
  if (!tracking_) return;
  setHighlighted(bounds().contains(convertPoint(e.locationInWindow, nullptr)));
}

void Button::mouseUp(const Event& e) {
  if (!tracking_) return;
  tracking_ = false;
  setHighlighted(false);
  if (bounds().contains(convertPoint(e.locationInWindow, nullptr))) performClick();
}

bool Button::performKeyEquivalent(const Event& e) {
  if (keyEquivalent_.empty() || !isEnabled() || isHiddenOrHasHiddenAncestor()) return false;
  const std::uint32_t relevant = ModifierFlags::command | ModifierFlags::control | ModifierFlags::option;
  if ((e.modifierFlags & relevant) != (keyModifiers_ & relevant)) return false;
  bool matches = e.characters == keyEquivalent_ ||
                 (keyEquivalent_ == kReturnKeyEquivalent && e.keyCode == KeyCode::returnKey) ||
                 (keyEquivalent_ == kEscapeKeyEquivalent && e.keyCode == KeyCode::escape);
  if (!matches) return false;
  performClick();
  return true;
}

std::string Button::dumpAttributes() const {
  std::string s = " title=" + dumpQuoted(title_);
  if (togglesState())
    s += state_ == ControlState::on ? " state=on" : state_ == ControlState::off ? " state=off" : " state=mixed";
  if (isDefaultButton())
    s += " default";
  else if (keyEquivalent_ == kEscapeKeyEquivalent)
    s += " cancel";
  return s + Control::dumpAttributes();
}

}  // namespace platform
