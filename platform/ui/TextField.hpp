// Labels and editable one-line fields. A label is a text field that is neither bezeled nor
// editable; its text is placed by drawingRectForBounds, which subclasses may move. An editable
// field has a caret and a selection (byte offsets into its UTF-8 text) placed by the mouse
// (a double click takes a word, a triple click all) and the keys (arrows, Home, End, with
// Control by words and with Shift extending): typing and input-method commits replace the
// selection, Control (or Command) with A, C, X, V, Z and Shift+Z select all, copy, cut, paste,
// undo and redo. A one-line field scrolls its text to keep the caret in view.
#pragma once

#include "platform/ui/Control.hpp"
#include "platform/ui/NumberFormatter.hpp"
#include "platform/ui/TextEditing.hpp"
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

  // The selection, or the caret when empty; kept on character boundaries. Setting the text puts
  // the caret at its end.
  TextRange selectedRange() const { return editing_.selectedRange(); }
  void setSelectedRange(TextRange range);
  void selectAll();
  // The byte offset of the text under a point of the bounds.
  size_t characterIndexForPoint(Point p) const;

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

  // Copy and cut take the selection; they are refused (false) where the text may not leave
  // the field or nothing is selected.
  virtual bool copy();
  bool cut();
  void paste();
  bool undo();
  bool redo();

  // Input method.
  void insertText(const std::string& text) override;
  void setMarkedText(const std::string& text) override;
  const std::string& markedText() const override { return marked_; }
  Rect caretRectInWindow() const override;

  bool acceptsFirstResponder() const override { return isEnabled() && (editable_ || selectable_); }
  bool canBecomeKeyView() const override { return editable_ && acceptsFirstResponder(); }
  void didBecomeKeyView() override { selectAll(); }
  bool becomeFirstResponder() override;
  bool resignFirstResponder() override;
  void keyDown(const Event& e) override;
  void mouseDown(const Event& e) override;
  void mouseDragged(const Event& e) override;

  std::string dumpAttributes() const override;

 protected:
  // The text as the field shows it (bullets in a secure field).
  virtual AttributedString shownText() const { return text_; }
  ParagraphStyle paragraphStyle() const;
  bool wraps() const;
  // Where words may be told apart (not in a secure field, where Control moves to the ends).
  virtual bool movesByWords() const { return true; }
  // Byte offsets of the text in the shown text and back.
  virtual size_t shownOffset(size_t textOffset) const { return textOffset; }
  virtual size_t textOffset(size_t shownOffset) const { return shownOffset; }
  // Whether edits can be undone (not in a secure field: no earlier secret is kept).
  virtual bool keepsUndoHistory() const { return true; }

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
  EditableText editing_;
  double scroll_ = 0;  // how far a one-line field's text is moved left to show the caret
  size_t dragAnchor_ = 0;
  int dragClicks_ = 1;

  // Replaces `range` with `text` when the formatter allows the result; false when refused.
  bool edit(TextRange range, const std::string& text, EditableText::EditKind kind);
  void edited();
  // Whether the field is being edited: the first responder of its window. Only then does it
  // draw its selection, scroll and (in the key window) draw its caret.
  bool editsHere() const;
  bool showsCaret() const;
  ParagraphStyle editingStyle() const;
  void drawEditing(GraphicsContext& context, const Rect& textRect);
  // The shown text with the marked text at the caret, and the style it is drawn in.
  AttributedString composedText() const;
  // Where the composed text's first line starts (x) and its top (y) in the bounds, the
  // scroll applied.
  Point textOrigin(const AttributedString& composed) const;
  Rect caretRectInBounds() const;
  void scrollToCaret();
};

}  // namespace platform
