// Labels and editable one-line fields. A label is a text field that is neither bezeled nor
// editable; its text is placed by drawingRectForBounds, which subclasses may move. Fields edit
// at the end of their text: typing and input-method commits append, Control (or Command) with
// C, X and V copy, cut and paste the whole text as plain text.
#pragma once

#include "platform/ui/Control.hpp"
#include "platform/ui/NumberFormatter.hpp"
#include "platform/ui/TextInput.hpp"

namespace platform {

class TextField : public Control, public TextInputClient {
 public:
  using Control::Control;

  static std::shared_ptr<TextField> labelWithString(const std::string& text);
  static std::shared_ptr<TextField> wrappingLabelWithString(const std::string& text);
  static std::shared_ptr<TextField> textFieldWithString(const std::string& text);

  std::string className() const override { return "TextField"; }

  std::string stringValue() const override { return text_.string(); }
  void setStringValue(const std::string& text) override;
  const AttributedString& attributedStringValue() const { return text_; }
  void setAttributedStringValue(AttributedString text);
  const std::string& placeholderString() const { return placeholder_; }
  void setPlaceholderString(std::string p) { placeholder_ = std::move(p), setNeedsDisplay(); }

  const Color& textColor() const { return textColor_; }
  void setTextColor(const Color& c) { textColor_ = c, setNeedsDisplay(); }
  const Color& backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(const Color& c) { backgroundColor_ = c, setNeedsDisplay(); }
  bool drawsBackground() const { return drawsBackground_; }
  void setDrawsBackground(bool d) { drawsBackground_ = d, setNeedsDisplay(); }
  bool isBezeled() const { return bezeled_; }
  void setBezeled(bool b) { bezeled_ = b, setNeedsDisplay(); }
  bool isBordered() const { return bordered_; }
  void setBordered(bool b) { bordered_ = b, setNeedsDisplay(); }
  bool isEditable() const { return editable_; }
  void setEditable(bool e) { editable_ = e; }
  bool isSelectable() const { return selectable_; }
  void setSelectable(bool s) { selectable_ = s; }
  bool usesSingleLineMode() const { return singleLine_; }
  void setUsesSingleLineMode(bool s) { singleLine_ = s, setNeedsDisplay(); }
  int maximumNumberOfLines() const { return maximumNumberOfLines_; }
  void setMaximumNumberOfLines(int n) { maximumNumberOfLines_ = n, setNeedsDisplay(); }
  // The width wrapping text is measured against for its intrinsic size (0: the frame's).
  double preferredMaxLayoutWidth() const { return preferredMaxLayoutWidth_; }
  void setPreferredMaxLayoutWidth(double w) { preferredMaxLayoutWidth_ = w; }

  // With a formatter the field takes only what it allows while typing, shows the number
  // within its bounds once Return ends the edit, and reads its integer value through it.
  const std::shared_ptr<NumberFormatter>& formatter() const { return formatter_; }
  void setFormatter(std::shared_ptr<NumberFormatter> f) { formatter_ = std::move(f); }
  long integerValue() const override;

  // Called after each edit made by typing.
  void setTextDidChange(std::function<void(TextField&)> f) { textDidChange_ = std::move(f); }

  // Where the text goes inside `bounds`.
  virtual Rect drawingRectForBounds(const Rect& bounds) const;
  // The size the text needs: one line, or wrapped to `width` when the field wraps.
  Size cellSizeForWidth(std::optional<double> width) const;
  Size intrinsicContentSize() const override;
  // The text as drawn in the current frame, with truncation applied.
  std::string displayedString() const;
  bool isTruncated() const { return displayedString() != shownText().string(); }

  void draw(GraphicsContext& context, const Rect& dirtyRect) override;
  // Draws the text (or the placeholder) placed by drawingRectForBounds inside `frame`, after
  // the background and the border; a subclass may hand it another frame.
  virtual void drawInterior(GraphicsContext& context, const Rect& frame);

  // Copy and cut are refused (false) where the text may not leave the field.
  virtual bool copy();
  bool cut();
  void paste();

  // Input method.
  void insertText(const std::string& text) override;
  void setMarkedText(const std::string& text) override;
  const std::string& markedText() const override { return marked_; }
  Rect caretRectInWindow() const override;

  bool acceptsFirstResponder() const override { return isEnabled() && (editable_ || selectable_); }
  void keyDown(const Event& e) override;
  void mouseDown(const Event& e) override;

  std::string dumpAttributes() const override;

 protected:
  // The text as the field shows it (bullets in a secure field).
  virtual AttributedString shownText() const { return text_; }
  ParagraphStyle paragraphStyle() const;
  bool wraps() const;
  void setTextFromTyping(std::string text);

 private:
  AttributedString text_;
  std::string placeholder_;
  Color textColor_ = Color::labelColor();
  Color backgroundColor_ = Color::textBackgroundColor();
  bool drawsBackground_ = false;
  bool bezeled_ = false;
  bool bordered_ = false;
  bool editable_ = false;
  bool selectable_ = false;
  bool singleLine_ = false;
  int maximumNumberOfLines_ = 0;
  double preferredMaxLayoutWidth_ = 0;
  std::function<void(TextField&)> textDidChange_;
  std::shared_ptr<NumberFormatter> formatter_;
  std::string marked_;
};

}  // namespace platform
