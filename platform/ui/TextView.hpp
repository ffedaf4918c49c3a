// A multi-line text view (flipped), usually the document of a scroll view. It shows attributed
// text (fonts, bold and italic, sizes, colours, underlines, links, an alignment per paragraph)
// and grows in height to fit the text at its width. Editable, it has a caret and a selection
// (byte offsets into the UTF-8 text): typing and input-method commits replace the selection,
// Return starts a new line, Backspace deletes, the arrows move the caret, Control (or Command)
// with A, C, X and V select all, copy, cut and paste plain text through the general
// pasteboard. A click on a link opens it: the delegate's clickedOnLink decides, else the
// browser (Workspace). Automatic quote, dash and text substitution are never made; their
// flags exist for callers that turn them off and stay off.
#pragma once

#include <functional>

#include "platform/ui/AttributedString.hpp"
#include "platform/ui/TextInput.hpp"
#include "platform/ui/View.hpp"

namespace platform {

class TextView : public View, public TextInputClient {
 public:
  using View::View;
  std::string className() const override { return "TextView"; }
  bool isFlipped() const override { return true; }

  std::string string() const { return text_.string(); }
  void setString(const std::string& text) { setAttributedString(AttributedString(text)); }
  const AttributedString& attributedString() const { return text_; }
  void setAttributedString(AttributedString text);
  // Reads RTF (RTFReader.hpp's subset); false, with the text unchanged, when it is not RTF.
  bool readRTFFromData(std::string_view data);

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
  // Asked first when a link is clicked; true when it handled the link itself.
  void setClickedOnLink(std::function<bool(TextView&, const std::string& url)> f) { clickedOnLink_ = std::move(f); }

  bool isAutomaticQuoteSubstitutionEnabled() const { return false; }
  void setAutomaticQuoteSubstitutionEnabled(bool) {}
  bool isAutomaticDashSubstitutionEnabled() const { return false; }
  void setAutomaticDashSubstitutionEnabled(bool) {}
  bool isAutomaticTextReplacementEnabled() const { return false; }
  void setAutomaticTextReplacementEnabled(bool) {}

  // Selection and caret (an empty selection), kept on character boundaries within the text.
  TextRange selectedRange() const { return selection_; }
  void setSelectedRange(TextRange range);
  void selectAll();
  void copy();
  void cut();
  void paste();

  // The byte offset under a point of the bounds, and the link there if any.
  size_t characterIndexForPoint(Point p) const;
  std::optional<std::string> linkAtPoint(Point p) const;

  // Input method.
  void insertText(const std::string& text) override;
  void setMarkedText(const std::string& text) override;
  const std::string& markedText() const override { return marked_; }
  Rect caretRectInWindow() const override;

  // Height the text needs at the current width, insets included.
  double textHeight() const;
  // Grows or shrinks to the text (never below the visible height of its scroll view).
  void sizeToFitText();
  void scrollToEndOfDocument();

  bool acceptsFirstResponder() const override { return editable_ || selectable_; }
  bool canBecomeKeyView() const override { return editable_; }
  void keyDown(const Event& e) override;
  void mouseDown(const Event& e) override;
  void mouseDragged(const Event& e) override;
  void mouseUp(const Event& e) override;
  void draw(GraphicsContext& context, const Rect& dirtyRect) override;
  std::string dumpAttributes() const override;

 protected:
  void frameDidChange(Size oldSize) override;

 private:
  static constexpr double kLineFragmentPadding = 5;
  // A stretch of text laid out on its own: the whole text when every paragraph has the same
  // alignment, else one paragraph each.
  struct Block {
    size_t start, end;  // bytes of the shown text
    TextAlignment alignment;
    double top, height;  // from the text rectangle's top
  };
  Rect textRect() const;
  // The text as shown: the marked text inserted at the caret, underlined.
  AttributedString shownText() const;
  std::vector<Block> blocks(const AttributedString& shown) const;
  ParagraphStyle styleFor(TextAlignment alignment) const;
  Rect caretRectInBounds() const;
  void edited(AttributedString text, size_t caret);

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
  std::function<bool(TextView&, const std::string&)> clickedOnLink_;
  TextRange selection_;
  std::string marked_;
  size_t dragAnchor_ = 0;
  bool dragged_ = false;
};

}  // namespace platform
