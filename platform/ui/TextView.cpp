#include "platform/ui/TextView.hpp"

#include <cmath>

#include "platform/ui/Control.hpp"
#include "platform/ui/GraphicsContext.hpp"
#include "platform/ui/ScrollView.hpp"
#include "platform/ui/TextLayout.hpp"

namespace platform {

void TextView::setAttributedString(AttributedString text) {
  text_ = std::move(text);
  sizeToFitText();
  setNeedsDisplay();
}

Rect TextView::textRect() const {
  Rect b = bounds();
  double left = inset_.width + kLineFragmentPadding;
  return {b.x() + left, b.y() + inset_.height, std::max(0.0, b.width() - 2 * left),
          std::max(0.0, b.height() - 2 * inset_.height)};
}

double TextView::textHeight() const {
  ParagraphStyle style;
  style.font = font_;
  AttributedString shown = text_.empty() ? AttributedString(" ") : text_;
  double w = textRect().width();
  Size s = TextLayout::measure(shown, style, w > 0 ? std::optional<double>(w) : std::nullopt);
  return std::ceil(s.height + 2 * inset_.height);
}

void TextView::sizeToFitText() {
  if (!verticallyResizable_ || sizing_) return;
  sizing_ = true;
  double h = textHeight();
  ScrollView* scroll = enclosingScrollView(*this);
  if (scroll) h = std::max(h, scroll->contentSize().height);
  if (h != frame().height()) setFrameSize({frame().width(), h});
  // A shorter document must not stay scrolled past its end.
  if (scroll) scroll->contentView()->scrollToPoint(scroll->contentView()->bounds().origin);
  sizing_ = false;
}

void TextView::frameDidChange(Size oldSize) {
  View::frameDidChange(oldSize);
  // A new width re-wraps the text, so the height follows.
  if (oldSize.width != frame().width()) sizeToFitText();
}

void TextView::scrollToEndOfDocument() {
  if (ScrollView* scroll = enclosingScrollView(*this)) scroll->scrollToEnd();
}

void TextView::keyDown(const Event& e) {
  if (!editable_) {
    View::keyDown(e);
    return;
  }
  std::string s = text_.string();
  if (e.keyCode == KeyCode::deleteBackward) {
    while (!s.empty()) {
      unsigned char c = static_cast<unsigned char>(s.back());
      s.pop_back();
      if ((c & 0xC0) != 0x80) break;
    }
  } else if (e.keyCode == KeyCode::returnKey) {
    s += "\n";
  } else if (e.keyCode == KeyCode::escape || e.keyCode == KeyCode::tab || e.characters.empty() ||
             (e.modifierFlags & (ModifierFlags::command | ModifierFlags::control))) {
    View::keyDown(e);
    return;
  } else {
    for (char c : e.characters)
      if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) s += c;
  }
  setString(s);
  if (textDidChange_) {
    auto copy = textDidChange_;
    copy(*this);
  }
}

void TextView::mouseDown(const Event& e) {
  if (acceptsFirstResponder())
    makeFirstResponder(this);
  else
    View::mouseDown(e);
}

void TextView::draw(GraphicsContext& context, const Rect&) {
  if (drawsBackground_) context.fillRect(bounds(), background_);
  ParagraphStyle style;
  style.font = font_;
  style.color = textColor_;
  style.alignment = TextAlignment::natural;
  style.lineBreakMode = LineBreakMode::byWordWrapping;
  context.drawText(text_, textRect(), style);
}

std::string TextView::dumpAttributes() const {
  return " text=" + dumpQuoted(text_.string()) + (editable_ ? " editable" : "");
}

}  // namespace platform
