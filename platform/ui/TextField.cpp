#include "platform/ui/TextField.hpp"

#include <cmath>

#include "platform/ui/BezierPath.hpp"
#include "platform/ui/GraphicsContext.hpp"
#include "platform/ui/Pasteboard.hpp"
#include "platform/ui/TextLayout.hpp"

namespace platform {

namespace {
double horizontalPadding(const TextField& f) { return (f.isBezeled() || f.isBordered()) ? 3 : 2; }
double verticalPadding(const TextField& f) { return (f.isBezeled() || f.isBordered()) ? 3 : 0; }

void eraseLastCharacter(std::string& s) {
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s.back());
    s.pop_back();
    if ((c & 0xC0) != 0x80) break;
  }
}
}  // namespace

std::shared_ptr<TextField> TextField::labelWithString(const std::string& text) {
  auto f = std::make_shared<TextField>();
  f->setStringValue(text);
  f->setUsesSingleLineMode(true);
  f->sizeToFit();
  return f;
}

std::shared_ptr<TextField> TextField::wrappingLabelWithString(const std::string& text) {
  auto f = std::make_shared<TextField>();
  f->setStringValue(text);
  f->setLineBreakMode(LineBreakMode::byWordWrapping);
  f->setSelectable(true);
  f->sizeToFit();
  return f;
}

std::shared_ptr<TextField> TextField::textFieldWithString(const std::string& text) {
  auto f = std::make_shared<TextField>();
  f->setStringValue(text);
  f->setEditable(true);
  f->setSelectable(true);
  f->setBezeled(true);
  f->setDrawsBackground(true);
  f->setUsesSingleLineMode(true);
  f->setLineBreakMode(LineBreakMode::byClipping);
  f->sizeToFit();
  return f;
}

void TextField::setStringValue(const std::string& text) { setAttributedStringValue(AttributedString(text)); }

void TextField::setAttributedStringValue(AttributedString text) {
  text_ = std::move(text);
  setNeedsDisplay();
}

bool TextField::wraps() const {
  return !singleLine_ && (lineBreakMode_ == LineBreakMode::byWordWrapping ||
                          lineBreakMode_ == LineBreakMode::byCharWrapping);
}

ParagraphStyle TextField::paragraphStyle() const {
  ParagraphStyle style;
  style.font = font_;
  style.color = isEnabled() ? textColor_ : Color::disabledControlTextColor();
  style.alignment = alignment_;
  style.lineBreakMode = lineBreakMode_;
  style.maximumNumberOfLines = singleLine_ ? 1 : maximumNumberOfLines_;
  if (singleLine_ && wraps()) style.lineBreakMode = LineBreakMode::byClipping;
  return style;
}

Rect TextField::drawingRectForBounds(const Rect& b) const {
  return b.insetBy(horizontalPadding(*this), verticalPadding(*this));
}

Size TextField::cellSizeForWidth(std::optional<double> width) const {
  double padH = horizontalPadding(*this), padV = verticalPadding(*this);
  std::optional<double> textWidth;
  if (width && wraps()) textWidth = std::max(0.0, *width - 2 * padH);
  AttributedString shown = shownText();
  if (shown.empty()) shown = AttributedString(" ");  // an empty field keeps one line's height
  Size s = TextLayout::measure(shown, paragraphStyle(), textWidth);
  if (shownText().empty()) s.width = 0;
  return {std::ceil(s.width + 2 * padH), std::ceil(s.height + 2 * padV)};
}

Size TextField::intrinsicContentSize() const {
  if (wraps()) {
    double w = preferredMaxLayoutWidth_ > 0 ? preferredMaxLayoutWidth_ : frame().width();
    if (w > 0) return {std::min(w, cellSizeForWidth(std::nullopt).width), cellSizeForWidth(w).height};
  }
  return cellSizeForWidth(std::nullopt);
}

std::string TextField::displayedString() const {
  Rect r = drawingRectForBounds(bounds());
  ParagraphStyle style = paragraphStyle();
  if (wraps()) return shownText().string();
  return TextLayout::displayedText(shownText(), style, r.width());
}

void TextField::draw(GraphicsContext& context, const Rect&) {
  Rect b = bounds();
  if (drawsBackground_) context.fillRect(b, backgroundColor_);
  if (bezeled_ || bordered_) {
    BezierPath border = BezierPath::rect(b.insetBy(0.5, 0.5));
    context.setStrokeColor(Color::labelColor().withAlphaComponent(0.25));
    border.stroke(context);
  }
  drawInterior(context, b);
}

void TextField::drawInterior(GraphicsContext& context, const Rect& frame) {
  Rect r = drawingRectForBounds(frame);
  AttributedString shown = shownText();
  if (!marked_.empty() && showsMarkedText()) {
    TextRun run;
    run.text = marked_;
    run.underline = true;
    shown.append(std::move(run));
  }
  ParagraphStyle style = paragraphStyle();
  if (shown.empty() && !placeholder_.empty()) {
    shown = AttributedString(placeholder_);
    style.color = Color::tertiaryLabelColor();
  }
  context.drawText(shown, r, style);
}

long TextField::integerValue() const {
  if (!formatter_) return Control::integerValue();
  return formatter_->numberFromString(stringValue()).value_or(0);
}

void TextField::setTextFromTyping(std::string text) {
  if (formatter_ && !formatter_->isPartialStringValid(text)) return;
  setStringValue(std::move(text));
  if (textDidChange_) {
    auto copy = textDidChange_;
    copy(*this);
  }
}

void TextField::keyDown(const Event& e) {
  if (!editable_ || !isEnabled()) {
    Control::keyDown(e);
    return;
  }
  switch (e.keyCode) {
    case KeyCode::returnKey:
      if (formatter_) {
        auto n = formatter_->numberFromString(stringValue());
        setStringValue(n ? formatter_->stringFromNumber(*n) : std::string());
      }
      sendAction();
      Control::keyDown(e);  // still reaches the default button
      return;
    case KeyCode::deleteBackward: {
      std::string s = stringValue();
      eraseLastCharacter(s);
      setTextFromTyping(s);
      return;
    }
    case KeyCode::escape:
    case KeyCode::tab:
      Control::keyDown(e);
      return;
    default: break;
  }
  if (char command = editCommandFor(e); command && command != 'a') {
    if (command == 'c') copy();
    else if (command == 'x') cut();
    else paste();
    return;
  }
  if (e.characters.empty() || (e.modifierFlags & (ModifierFlags::command | ModifierFlags::control))) {
    Control::keyDown(e);
    return;
  }
  insertText(e.characters);
}

void TextField::insertText(const std::string& text) {
  if (!editable_ || !isEnabled()) return;
  marked_.clear();
  std::string typed;
  for (char c : text)
    if ((static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) || c == '\n') typed += c;
  if (singleLine_ || !wraps())
    for (auto& c : typed) if (c == '\n') c = ' ';
  if (!typed.empty()) setTextFromTyping(stringValue() + typed);
  setNeedsDisplay();
}

void TextField::setMarkedText(const std::string& text) {
  if (!editable_ || !isEnabled()) return;
  marked_ = text;
  setNeedsDisplay();
}

Rect TextField::caretRectInWindow() const {
  Rect r = drawingRectForBounds(bounds());
  AttributedString shown = shownText();
  double w = shown.empty() ? 0 : TextLayout::measure(shown, paragraphStyle()).width;
  if (!marked_.empty() && showsMarkedText()) w += TextLayout::measure(marked_, font()).width;
  Rect caret{r.x() + std::min(w, r.width()), r.y(), 1, r.height()};
  return convertRectTo(caret, nullptr);
}

bool TextField::copy() {
  if (text_.empty()) return false;
  auto pb = Pasteboard::general();
  pb->declareTypes({PasteboardType::string}, this);
  pb->setString(stringValue());
  return true;
}

bool TextField::cut() {
  if (!editable_ || !copy()) return false;
  setTextFromTyping({});
  return true;
}

void TextField::paste() {
  if (auto s = Pasteboard::general()->stringForType()) insertText(*s);
}

void TextField::mouseDown(const Event& e) {
  if (acceptsFirstResponder()) {
    makeFirstResponder(this);
    return;
  }
  Control::mouseDown(e);
}

std::string TextField::dumpAttributes() const {
  std::string s = " text=" + dumpQuoted(displayedString());
  if (editable_) s += " editable";
  if (!placeholder_.empty() && text_.empty()) s += " placeholder=" + dumpQuoted(placeholder_);
  return s + Control::dumpAttributes();
}

}  // namespace platform
