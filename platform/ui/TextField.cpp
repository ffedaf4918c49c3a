/*
 * Draws a text field and edits its text in place. The text is held twice, with attributes in text_
 * and plain in editing_, which also has the selection and the undo history; the two must spell the
 * same string. Typing, pasting and deleting go through edit, which asks the formatter, changes
 * both copies and calls edited to scroll, redraw and tell the change handler. Text still being
 * composed waits in marked_ and is merged in for display alone. While the field is editable,
 * enabled and first responder, drawing takes the editing path, with a caret, a selection and a
 * scroll offset for long lines.
 */
#include "platform/ui/TextField.hpp"

#include <algorithm>
#include <cmath>

#include "platform/ui/BezierPath.hpp"
#include "platform/ui/GraphicsContext.hpp"
#include "platform/ui/Pasteboard.hpp"
#include "platform/ui/TextLayout.hpp"
#include "platform/ui/Window.hpp"

namespace platform {

namespace {
// Measuring, drawing and hit testing all take their insets from these two functions, so a change
// here moves them together.
double horizontalPadding(const TextField& f) { return (f.isBezeled() || f.isBordered()) ? 3 : 2; }
double verticalPadding(const TextField& f) { return (f.isBezeled() || f.isBordered()) ? 3 : 0; }

// What typing or a paste may put in a field: no control characters; a one-line field takes
// line breaks as spaces.
std::string typedText(const std::string& text, bool oneLine) {
  // Going byte by byte does not split UTF-8, as the bytes of a multi-byte character are 0x80 or
  // more and pass. A tab or carriage return is dropped, so a pasted CR LF becomes one space in a
  // one-line field.
  std::string typed;
  for (char c : text)
    if ((static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) || c == '\n') typed += oneLine && c == '\n' ? ' ' : c;
  return typed;
}
}  // namespace

std::shared_ptr<TextField> TextField::labelWithString(const std::string& text) {
  auto f = std::make_shared<TextField>();
  f->setStringValue(text);
  f->setUsesSingleLineMode(true);
  // Sized last, since the measurement depends on the text and mode set above.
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
  // Comes after setBezeled, which raises the padding that the size includes.
  f->sizeToFit();
  return f;
}

void TextField::setStringValue(const std::string& text) { setAttributedStringValue(AttributedString(text)); }

// Setting the text from code drops the undo history and puts the caret at the end. The change
// handler is not called; that is left to edited.
void TextField::setAttributedStringValue(AttributedString text) {
  text_ = std::move(text);
  editing_.reset(text_.string());
  scroll_ = 0;
  setNeedsDisplay();
}

// Single-line mode wins over a wrapping line break mode.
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

// With a bezel or border, bounds of 100 by 22 leave 94 by 16 for the text.
Rect TextField::drawingRectForBounds(const Rect& b) const {
  return b.insetBy(horizontalPadding(*this), verticalPadding(*this));
}

// The width is that of the whole cell, so a bezeled field 100 wide wraps its text at 94. A field
// that does not wrap ignores it. Sizes round up, so 40.2 of text with 2 of padding on both sides
// takes 45.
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

// A wrapping field takes its preferred width, or else its current one, but no more than the
// unwrapped text needs. The height is measured at the full width. With no width known yet, the
// text is measured unbroken.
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
    // Half a unit in, so a stroke one unit wide, centred on the path, stays inside the bounds.
    BezierPath border = BezierPath::rect(b.insetBy(0.5, 0.5));
    context.setStrokeColor(Color::labelColor().withAlphaComponent(0.25));
    border.stroke(context);
  }
  drawInterior(context, b);
}

void TextField::drawInterior(GraphicsContext& context, const Rect& frame) {
  Rect r = drawingRectForBounds(frame);
  // The caret, origin and scroll offset are worked out from bounds(), so the editing path fits no
  // other frame.
  if (editsHere() && frame == bounds()) {
    drawEditing(context, r);
    return;
  }
  AttributedString shown = shownText();
  // Outside editing there is no caret to place the composed text at, so it goes after the text.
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

bool TextField::editsHere() const {
  Window* w = window();
  return editable_ && isEnabled() && w && w->firstResponder() == this;
}

// The window pointer needs no check here, as editsHere is false without a window. In a window that
// is not key the field still draws as edited, but without a caret.
bool TextField::showsCaret() const { return editsHere() && window()->isKeyWindow(); }

// Caret positions, hit testing and drawing of edited text share this style; were one to use
// another, the offsets would stop matching what is seen.
ParagraphStyle TextField::editingStyle() const {
  ParagraphStyle style = paragraphStyle();
  if (!wraps()) style.lineBreakMode = LineBreakMode::byClipping;  // an edited line scrolls, never ellipsizes
  return style;
}

// Shows the marked text in place of the selection without changing the stored text: "abcd" with
// "bc" selected and "x" marked reads "axd", with the x underlined.
AttributedString TextField::composedText() const {
  AttributedString shown = shownText();
  if (marked_.empty() || !showsMarkedText()) return shown;
  const TextRange sel = editing_.selectedRange();
  const size_t at = shownOffset(sel.location), end = shownOffset(sel.end());
  AttributedString composed = shown.substring(0, at);
  TextRun run;
  // The marked text takes the look of the character before it, or of the first one at the start.
  // Its own text and underline must be set after this copy.
  if (const TextRun* before = at > 0 ? shown.runAt(at - 1) : shown.runAt(0)) run = *before;
  run.text = marked_;
  run.underline = true;
  composed.append(std::move(run));
  // Held: a range over the runs of a temporary would outlive it.
  const AttributedString after = shown.substring(end, shown.length());
  for (const auto& tail : after.runs()) composed.append(tail);
  return composed;
}

// Gives the top left corner of the laid-out text. The field's y axis points up, so the top is
// maxY. In 94 units, text 40 wide starts at 54 when aligned right and at 27 when centred. Wider
// text starts at the left edge less the scroll offset.
Point TextField::textOrigin(const AttributedString& composed) const {
  const Rect r = drawingRectForBounds(bounds());
  if (wraps()) return {r.x(), r.maxY()};
  const double w = composed.empty() ? 0 : TextLayout::measure(composed, editingStyle()).width;
  double offset = 0;
  if (w <= r.width()) {
    if (alignment_ == TextAlignment::right) offset = r.width() - w;
    else if (alignment_ == TextAlignment::center) offset = (r.width() - w) / 2;
  }
  return {r.x() + offset - scroll_, r.maxY()};
}

Rect TextField::caretRectInBounds() const {
  const AttributedString composed = composedText();
  size_t at = shownOffset(editing_.caret());
  // While text is being composed, the caret stands after it, counted from the start of the
  // selection it covers.
  if (!marked_.empty() && showsMarkedText()) at = shownOffset(editing_.selectedRange().location) + marked_.size();
  const Rect r = drawingRectForBounds(bounds());
  const Point origin = textOrigin(composed);
  const Rect c = TextLayout::caretRect(composed, editingStyle(), wraps() ? r.width() : 0, at);
  // Layout positions count down from the top and view positions up from the bottom. With the
  // origin at 50, a line at 16 that is 16 high has its bottom at 18.
  return {origin.x + c.x(), origin.y - c.y() - c.height(), 1, c.height()};
}

// Moves the line just far enough to show the caret. With 94 units of room, 150 of text and the
// caret at 120, the offset becomes 27 and the caret lands at 93, the last unit inside.
void TextField::scrollToCaret() {
  if (wraps()) {
    scroll_ = 0;
    return;
  }
  const Rect r = drawingRectForBounds(bounds());
  const AttributedString composed = composedText();
  const double w = composed.empty() ? 0 : TextLayout::measure(composed, editingStyle()).width;
  if (w <= r.width()) {
    scroll_ = 0;
    return;
  }
  size_t at = shownOffset(editing_.caret());
  if (!marked_.empty() && showsMarkedText()) at = shownOffset(editing_.selectedRange().location) + marked_.size();
  const double x = TextLayout::caretRect(composed, editingStyle(), 0, at).x();
  if (x - scroll_ > r.width() - 1) scroll_ = x - r.width() + 1;
  if (x - scroll_ < 0) scroll_ = x;
  // Deleting can leave the old offset too large, so it is capped: 150 of text in 94 units scrolls
  // by at most 57, where the extra unit holds a caret at the end. The text is wider than the room
  // here, so the upper limit is above zero.
  scroll_ = std::clamp(scroll_, 0.0, w - r.width() + 1);
}

void TextField::drawEditing(GraphicsContext& context, const Rect& r) {
  // Has to come before textOrigin, which reads the scroll offset.
  scrollToCaret();
  const AttributedString composed = composedText();
  ParagraphStyle style = editingStyle();
  const Point origin = textOrigin(composed);
  const double layoutWidth = wraps() ? r.width() : 0;
  context.saveGState();
  context.clipToRect(r);
  const TextRange sel = editing_.selectedRange();
  // Marked text stands in for the selection on screen, so there is no range to highlight while it
  // is shown.
  if (sel.length && marked_.empty()) {
    const Rect a = TextLayout::caretRect(composed, style, layoutWidth, shownOffset(sel.location));
    const Rect b = TextLayout::caretRect(composed, style, layoutWidth, shownOffset(sel.end()));
    const Color highlight = window()->isKeyWindow() ? Color::controlAccentColor().withAlphaComponent(0.3)
                                                    : Color::secondaryLabelColor().withAlphaComponent(0.2);
    auto fill = [&](double x0, double x1, double top, double height) {
      context.fillRect({x0, origin.y - top - height, x1 - x0, height}, highlight);
    };
    if (a.y() == b.y()) {
      fill(origin.x + a.x(), origin.x + b.x(), a.y(), a.height());
    } else {  // wrapped lines: the first to its end, those between whole, the last to the end
      fill(origin.x + a.x(), r.maxX(), a.y(), a.height());
      if (b.y() > a.maxY()) fill(r.x(), r.maxX(), a.maxY(), b.y() - a.maxY());
      fill(r.x(), origin.x + b.x(), b.y(), b.height());
    }
  }
  if (composed.empty() && !placeholder_.empty()) {
    style.color = Color::tertiaryLabelColor();
    context.drawText(AttributedString(placeholder_), r, style);
  } else if (wraps()) {
    context.drawText(composed, r, style);
  } else {
    style.alignment = TextAlignment::left;  // the origin holds the alignment
    const double w = TextLayout::measure(composed, style).width;
    // The rectangle starts at the scrolled origin, which may lie left of the field, and has room
    // for the whole line. The clip set above cuts it to the field, not the text layout.
    context.drawText(composed, {origin.x, r.y(), std::max(w + 2, r.maxX() - origin.x), r.height()}, style);
  }
  if (showsCaret() && !sel.length) context.fillRect(caretRectInBounds(), textColor_);
  context.restoreGState();
}

long TextField::integerValue() const {
  if (!formatter_) return Control::integerValue();
  // Text the formatter cannot read as a number counts as 0.
  return formatter_->numberFromString(stringValue()).value_or(0);
}

void TextField::setSelectedRange(TextRange range) {
  // The anchor goes to the start and the caret to the end; select brings offsets past the text
  // back to its end.
  editing_.select(range.location, range.end());
  scrollToCaret();
  setNeedsDisplay();
}

void TextField::selectAll() {
  editing_.selectAll();
  scrollToCaret();
  setNeedsDisplay();
}

// Measures the text without any marked text. The point is turned into layout coordinates by taking
// it from the origin, with y flipped, and the result is mapped back from the shown text to the
// stored one.
size_t TextField::characterIndexForPoint(Point p) const {
  const AttributedString shown = shownText();
  const Rect r = drawingRectForBounds(bounds());
  const Point origin = textOrigin(shown);
  const size_t at =
      TextLayout::indexAtPoint(shown, editingStyle(), wraps() ? r.width() : 0, {p.x - origin.x, origin.y - p.y});
  return textOffset(std::min(at, shown.length()));
}

// The formatter judges the whole text as it would become, before anything changes, so a refused
// edit leaves the text, selection and history as they were.
bool TextField::edit(TextRange range, const std::string& text, EditableText::EditKind kind) {
  if (range.length == 0 && text.empty()) return false;
  const std::string result = editing_.replacing(range, text);
  if (formatter_ && !formatter_->isPartialStringValid(result)) return false;
  if (editing_.keepsHistory() != keepsUndoHistory()) editing_.setKeepsHistory(keepsUndoHistory());
  // Worked out before editing_ changes, as the range refers to the old text. They match the bounds
  // replace finds for itself, so both copies lose the same bytes.
  const size_t from = characterBoundaryAtOrBefore(editing_.string(), range.location);
  const size_t to = characterBoundaryAtOrBefore(editing_.string(), std::max(from, range.end()));
  editing_.replace(range, text, kind);
  text_.replaceCharacters(from, to, text);
  // Should the copies still differ, the plain one wins and the attributes are given up.
  if (text_.string() != editing_.string()) text_ = AttributedString(editing_.string());
  edited();
  return true;
}

void TextField::edited() {
  scrollToCaret();
  setNeedsDisplay();
  if (textDidChange_) {
    // Calls a copy, so a handler that sets a new textDidChange_ does not destroy the function it
    // is running in.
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
        // Done before the action is sent, so its receiver reads the formatted text. Text that is
        // not a number is emptied. Setting the value also drops the undo history.
        setStringValue(n ? formatter_->stringFromNumber(*n) : std::string());
      }
      sendAction();
      Control::keyDown(e);  // still reaches the default button
      return;
    case KeyCode::escape:
    case KeyCode::tab:
      Control::keyDown(e);
      return;
    default: break;
  }
  using C = TextEditCommand;
  const TextEditKey key = textEditKeyFor(e);
  switch (key.command) {
    case C::none: break;
    case C::moveBackward:
    case C::moveForward:
    case C::moveWordBackward:
    case C::moveWordForward:
    case C::moveToStart:
    case C::moveToEnd:
      // Where movesByWords is off, the word moves go to the ends of the text.
      editing_.move(key.command, key.extendsSelection, movesByWords());
      scrollToCaret();
      setNeedsDisplay();
      return;
    case C::deleteBackward:
    case C::deleteForward:
    case C::deleteWordBackward:
    case C::deleteWordForward:
      edit(editing_.deletionRange(key.command, movesByWords()), {}, EditableText::EditKind::deleting);
      return;
    case C::selectAll: selectAll(); return;
    case C::copy: copy(); return;
    case C::cut: cut(); return;
    case C::paste: paste(); return;
    case C::undo: undo(); return;
    case C::redo: redo(); return;
  }
  // A shortcut that is no edit command is passed on rather than typed as its letter.
  if (e.characters.empty() || (e.modifierFlags & (ModifierFlags::command | ModifierFlags::control))) {
    Control::keyDown(e);
    return;
  }
  insertText(e.characters);
}

// The final text takes the place of the composition, so marked_ is cleared first. The redraw is
// needed even if nothing is left to insert, since the marked text has gone from view. A line break
// stays a line break just where the field wraps.
void TextField::insertText(const std::string& text) {
  if (!editable_ || !isEnabled()) return;
  marked_.clear();
  const std::string typed = typedText(text, singleLine_ || !wraps());
  if (!typed.empty()) edit(editing_.selectedRange(), typed, EditableText::EditKind::typing);
  setNeedsDisplay();
}

// Changes the display alone: the formatter, the undo history and the change handler see nothing
// until insertText. An empty string takes the composition away.
void TextField::setMarkedText(const std::string& text) {
  if (!editable_ || !isEnabled()) return;
  marked_ = text;
  scrollToCaret();
  setNeedsDisplay();
}

Rect TextField::caretRectInWindow() const {
  if (editsHere()) return convertRectTo(caretRectInBounds(), nullptr);
  // Without editing there is no caret, so this places one after the shown and marked text, held at
  // the right edge when they are wider than the field.
  Rect r = drawingRectForBounds(bounds());
  AttributedString shown = shownText();
  double w = shown.empty() ? 0 : TextLayout::measure(shown, paragraphStyle()).width;
  if (!marked_.empty() && showsMarkedText()) w += TextLayout::measure(marked_, font()).width;
  Rect caret{r.x() + std::min(w, r.width()), r.y(), 1, r.height()};
  return convertRectTo(caret, nullptr);
}

bool TextField::copy() {
  const TextRange sel = editing_.selectedRange();
  // With nothing selected the pasteboard keeps what it had, and cut stops as well.
  if (sel.length == 0) return false;
  auto pb = Pasteboard::general();
  pb->declareTypes({PasteboardType::string}, this);
  pb->setString(editing_.string().substr(sel.location, sel.length));
  return true;
}

bool TextField::cut() {
  if (!editable_ || !isEnabled() || !copy()) return false;
  edit(editing_.selectedRange(), {}, EditableText::EditKind::other);
  return true;
}

void TextField::paste() {
  if (!editable_ || !isEnabled()) return;
  auto s = Pasteboard::general()->stringForType();
  if (!s) return;
  marked_.clear();
  const std::string typed = typedText(*s, singleLine_ || !wraps());
  // The kind other makes a paste an undo step of its own, apart from typing before or after it.
  if (!typed.empty()) edit(editing_.selectedRange(), typed, EditableText::EditKind::other);
}

bool TextField::undo() {
  if (!editable_ || !isEnabled() || !editing_.undo()) return false;
  // The history holds plain strings, so attributes on parts of the text do not come back with an
  // undo.
  text_ = AttributedString(editing_.string());
  edited();
  return true;
}

bool TextField::redo() {
  if (!editable_ || !isEnabled() || !editing_.redo()) return false;
  text_ = AttributedString(editing_.string());
  edited();
  return true;
}

bool TextField::becomeFirstResponder() {
  setNeedsDisplay();
  return true;
}

// Unfinished marked text is dropped, not inserted, and a long line shows its start again. The
// selection stays in editing_.
bool TextField::resignFirstResponder() {
  marked_.clear();
  scroll_ = 0;
  setNeedsDisplay();
  return true;
}

void TextField::mouseDown(const Event& e) {
  if (!acceptsFirstResponder()) {
    Control::mouseDown(e);
    return;
  }
  makeFirstResponder(this);
  // The focus may have been refused, so it is checked again before the caret moves.
  if (!editable_ || firstResponder() != this) return;
  marked_.clear();
  const size_t at = characterIndexForPoint(convertPoint(e.locationInWindow, nullptr));
  dragClicks_ = e.clickCount;
  // Where movesByWords is off, a double click takes everything, as a triple click does.
  if (e.clickCount >= 3 || (e.clickCount == 2 && !movesByWords())) {
    editing_.selectAll();
  } else if (e.clickCount == 2) {
    const TextRange word = wordRangeAt(editing_.string(), at);
    editing_.select(word.location, word.end());
  } else if (e.modifierFlags & ModifierFlags::shift) {
    editing_.select(editing_.anchor(), at);
  } else {
    editing_.select(at, at);
  }
  // Read back after select, so it is on a character boundary: the start of a double-clicked word,
  // or the old anchor after a Shift click.
  dragAnchor_ = editing_.anchor();
  scrollToCaret();
  setNeedsDisplay();
}

void TextField::mouseDragged(const Event& e) {
  if (!editable_ || firstResponder() != this) {
    Control::mouseDragged(e);  // a label passes the drag on, as it does the press
    return;
  }
  if (dragClicks_ >= 3 || (dragClicks_ == 2 && !movesByWords())) return;
  const size_t at = characterIndexForPoint(convertPoint(e.locationInWindow, nullptr));
  if (dragClicks_ == 2) {
    // By words: from the word first taken to the word under the pointer.
    const TextRange first = wordRangeAt(editing_.string(), dragAnchor_);
    // The word first clicked stays selected whichever way the drag goes. In "one two three", a
    // double click on "two" and a drag into "one" selects from 7 back to 0; a drag into "three"
    // selects from 4 to 13.
    const TextRange here = wordRangeAt(editing_.string(), at);
    if (here.location < first.location) editing_.select(first.end(), here.location);
    else editing_.select(first.location, here.end());
  } else {
    editing_.select(dragAnchor_, at);
  }
  scrollToCaret();
  setNeedsDisplay();
}

std::string TextField::dumpAttributes() const {
  // Gives the text as laid out in the field's width, so for a field that does not wrap it can
  // differ from the stored string.
  std::string s = " text=" + dumpQuoted(displayedString());
  if (editable_) s += " editable";
  if (!placeholder_.empty() && text_.empty()) s += " placeholder=" + dumpQuoted(placeholder_);
  return s + Control::dumpAttributes();
}

}  // namespace platform
