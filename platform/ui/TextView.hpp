// A multi-line text view (flipped), usually the document of a scroll view. Its text is replaced
// whole; it grows in height to fit the text at its width.
#pragma once

#include <functional>

#include "platform/ui/AttributedString.hpp"
#include "platform/ui/View.hpp"

namespace platform {

class TextView : public View {
 public:
  using View::View;
  std::string className() const override { return "TextView"; }
  bool isFlipped() const override { return true; }

  std::string string() const { return text_.string(); }
  void setString(const std::string& text) { setAttributedString(AttributedString(text)); }
  const AttributedString& attributedString() const { return text_; }
  void setAttributedString(AttributedString text);

  const Font& font() const { return font_; }
  void setFont(const Font& f) { font_ = f, sizeToFitText(); }
  const Color& textColor() const { return textColor_; }
  void setTextColor(const Color& c) { textColor_ = c, setNeedsDisplay(); }
  const Color& backgroundColor() const { return background_; }
  void setBackgroundColor(const Color& c) { background_ = c, setNeedsDisplay(); }
  bool drawsBackground() const { return drawsBackground_; }
  void setDrawsBackground(bool d) { drawsBackground_ = d, setNeedsDisplay(); }
  bool isEditable() const { return editable_; }
  void setEditable(bool e) { editable_ = e; }
  bool isSelectable() const { return selectable_; }
  void setSelectable(bool s) { selectable_ = s; }
  Size textContainerInset() const { return inset_; }
  void setTextContainerInset(Size s) { inset_ = s, sizeToFitText(); }
  bool isVerticallyResizable() const { return verticallyResizable_; }
  void setVerticallyResizable(bool r) { verticallyResizable_ = r; }
  void setTextDidChange(std::function<void(TextView&)> f) { textDidChange_ = std::move(f); }

  // Height the text needs at the current width, insets included.
  double textHeight() const;
  // Grows or shrinks to the text (never below the visible height of its scroll view).
  void sizeToFitText();
  void scrollToEndOfDocument();

  bool acceptsFirstResponder() const override { return editable_ || selectable_; }
  void keyDown(const Event& e) override;
  void mouseDown(const Event& e) override;
  void draw(GraphicsContext& context, const Rect& dirtyRect) override;
  std::string dumpAttributes() const override;

 protected:
  void frameDidChange(Size oldSize) override;

 private:
  static constexpr double kLineFragmentPadding = 5;
  Rect textRect() const;

  AttributedString text_;
  Font font_ = Font::systemFont(0);
  Color textColor_ = Color::textColor();
  Color background_ = Color::textBackgroundColor();
  bool drawsBackground_ = true;
  bool editable_ = true;
  bool selectable_ = true;
  Size inset_{0, 0};
  bool verticallyResizable_ = true;
  bool sizing_ = false;
  std::function<void(TextView&)> textDidChange_;
};

}  // namespace platform
