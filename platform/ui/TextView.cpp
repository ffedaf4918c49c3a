/*
 * Keeps one attributed string with a selection in UTF-8 byte offsets and lays it out through Pango
 * as a stack of blocks. Typing, pasting, cutting and Backspace meet in insertText, which hands the
 * new text to edited to store, resize, redraw and report. Input-method text stays apart in marked_
 * and is merged only into the copy that shownText builds for measuring and drawing. Hit testing,
 * caret placement, selection and drawing go through the same blocks and styles, so their geometry
 * agrees.
 */
#include "platform/ui/TextView.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/ui/Control.hpp"
#include "platform/ui/GraphicsContext.hpp"
#include "platform/ui/Pasteboard.hpp"
#include "platform/ui/RTFReader.hpp"
#include "platform/ui/ScrollView.hpp"
#include "platform/ui/TextEditing.hpp"
#include "platform/ui/TextLayout.hpp"
#include "platform/ui/Window.hpp"
#include "platform/ui/Workspace.hpp"

namespace platform {

namespace {

// Channels are clamped to 0..1 and rounded, so 0.5 gives 127.5, then 128, printed as 80. The
// buffer holds exactly the seven characters and the terminator.
std::string hex(const RGBA& c) {
  char buf[8];
  auto ch = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", ch(c.red), ch(c.green), ch(c.blue));
  return buf;
}

}  // namespace

// Replaces everything, drops any composition begun in the old text and puts the caret at the end.
// Unlike edited, it does not call textDidChange_, so that callback reports edits and not text set
// by the program.
void TextView::setAttributedString(AttributedString text) {
  text_ = std::move(text);
  marked_.clear();
  selection_ = {text_.length(), 0};
  sizeToFitText();
  setNeedsDisplay();
}

bool TextView::readRTFFromData(std::string_view data) {
  auto text = readRTF(data);
  if (!text) return false;
  setAttributedString(std::move(*text));
  return true;
}

// Insets and padding come off both sides: 200 wide with no inset leaves 190, starting at x 5.
// Sizes stop at zero in a view smaller than its insets.
Rect TextView::textRect() const {
  Rect b = bounds();
  double left = inset_.width + kLineFragmentPadding;
  return {b.x() + left, b.y() + inset_.height, std::max(0.0, b.width() - 2 * left),
          std::max(0.0, b.height() - 2 * inset_.height)};
}

// Measuring, hit testing and drawing must all take their style from here; a different font or wrap
// mode in one of them would put carets and clicks off the drawn text.
ParagraphStyle TextView::styleFor(TextAlignment alignment) const {
  ParagraphStyle style;
  style.font = font_;
  style.color = textColor_;
  style.alignment = alignment;
  style.lineBreakMode = LineBreakMode::byWordWrapping;
  return style;
}

// The marked text stands in for the selection: "hello" with bytes 1 to 4 selected and "XY" marked
// shows "hXYo". Offsets after the caret therefore differ from those in text_ while a composition
// is open.
AttributedString TextView::shownText() const {
  if (marked_.empty()) return text_;
  size_t at = selection_.location;
  AttributedString shown = text_.substring(0, at);
  TextRun run;
  // The composition looks like the character before the caret, or like the first run at the start
  // of the text. In an empty text the run keeps its defaults.
  if (const TextRun* before = at > 0 ? text_.runAt(at - 1) : text_.runAt(0)) run = *before;
  run.text = marked_;
  run.underline = true;
  run.link.reset();
  shown.append(std::move(run));
  AttributedString tail = text_.substring(selection_.end(), text_.length());
  for (auto& r : tail.runs()) shown.append(r);
  return shown;
}

// Splits the text at newlines into blocks whose ranges leave the newline out. With differing
// alignments "ab\ncd" gives 0 to 2 and 3 to 5; with one alignment it is a single block, 0 to 5. At
// least one block comes back, even for an empty text.
std::vector<TextView::Block> TextView::blocks(const AttributedString& shown) const {
  std::string all = shown.string();
  std::vector<Block> out;
  // Paragraphs and the alignment each one's first run gives it.
  std::vector<std::pair<size_t, TextAlignment>> starts;
  // The npos test must come before adding 1, since npos + 1 wraps to 0 and the loop would start
  // over. A text ending in a newline gets a last, empty paragraph at all.size().
  for (size_t i = 0; i <= all.size(); i = all.find('\n', i) == std::string::npos ? all.size() + 1 : all.find('\n', i) + 1) {
    const TextRun* r = shown.runAt(i);
    // The end of the text may have no run, so an empty last paragraph takes the alignment of the
    // newline before it.
    if (!r && i > 0) r = shown.runAt(i - 1);
    starts.emplace_back(i, r && r->alignment ? *r->alignment : TextAlignment::natural);
    if (i == all.size()) break;
  }
  bool uniform = std::all_of(starts.begin(), starts.end(), [&](auto& s) { return s.second == starts.front().second; });
  double w = textRect().width();
  std::optional<double> width = w > 0 ? std::optional<double>(w) : std::nullopt;
  auto measure = [&](size_t a, size_t b, TextAlignment align) {
    // An empty paragraph is measured as a space so that it still takes up a line's height.
    AttributedString part = a == b ? AttributedString(" ") : shown.substring(a, b);
    return TextLayout::measure(part, styleFor(align), width).height;
  };
  if (uniform) {
    out.push_back({0, all.size(), starts.front().second, 0, measure(0, all.size(), starts.front().second)});
    return out;
  }
  double top = 0;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t a = starts[k].first;
    size_t b = k + 1 < starts.size() ? starts[k + 1].first - 1 : all.size();
    double h = measure(a, b, starts[k].second);
    out.push_back({a, b, starts[k].second, top, h});
    top += h;
  }
  return out;
}

// Measures the shown text, so a long composition makes the view taller before it is committed.
double TextView::textHeight() const {
  double h = 0;
  for (auto& b : blocks(shownText())) h = std::max(h, b.top + b.height);
  return std::ceil(h + 2 * inset_.height);
}

// Text needing 80 points in a scroll view showing 200 gives a height of 200, so the view fills the
// visible area.
void TextView::sizeToFitText() {
  if (!verticallyResizable_ || sizing_) return;
  // Setting the frame can lead back here through frameDidChange; the flag stops that recursion and
  // must be cleared on the way out.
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

// Both ends move back to character boundaries, and the end is held between the start and the
// text's length. In a five-byte ASCII text, location 3 with length 10 becomes location 3 with
// length 2.
void TextView::setSelectedRange(TextRange range) {
  std::string s = text_.string();
  size_t a = characterBoundaryAtOrBefore(s, range.location);
  size_t b = characterBoundaryAtOrBefore(s, std::max(a, std::min(range.end(), s.size())));
  selection_ = {a, b - a};
  setNeedsDisplay();
}

void TextView::selectAll() { setSelectedRange({0, text_.length()}); }

void TextView::copy() {
  if (selection_.length == 0) return;
  auto pb = Pasteboard::general();
  pb->declareTypes({PasteboardType::string}, this);
  pb->setString(text_.string().substr(selection_.location, selection_.length));
}

void TextView::cut() {
  if (!editable_ || selection_.length == 0) return;
  // The copy must come first, because insertText collapses the selection.
  copy();
  insertText("");
}

void TextView::paste() {
  if (!editable_) return;
  if (auto s = Pasteboard::general()->stringForType()) insertText(*s);
}

// The text is stored before the caret is clamped to it, and the callback runs last, when selection
// and height already match the new text.
void TextView::edited(AttributedString text, size_t caret) {
  text_ = std::move(text);
  selection_ = {std::min(caret, text_.length()), 0};
  sizeToFitText();
  setNeedsDisplay();
  if (textDidChange_) {
    // Calling a copy lets the callback replace textDidChange_ without destroying the function that
    // is running.
    auto copy = textDidChange_;
    copy(*this);
  }
}

// Replaces the selection and leaves the caret after the new bytes: "hello" with bytes 1 to 4
// selected and "XY" inserted becomes "hXYo", caret at 3. An empty string just deletes the
// selection.
void TextView::insertText(const std::string& text) {
  if (!editable_) return;
  marked_.clear();
  std::string clean;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // Control bytes other than newline and tab are dropped, so "a\r\nb" goes in as "a\nb". Bytes
    // from 0x80 up pass, which keeps multi-byte UTF-8 characters whole.
    if ((u >= 0x20 && u != 0x7f) || c == '\n' || c == '\t') clean += c;
  }
  AttributedString t = text_;
  t.replaceCharacters(selection_.location, selection_.end(), clean);
  edited(std::move(t), selection_.location + clean.size());
}

// Each call replaces the previous composition, and an empty string ends it. text_ and the
// selection are untouched and no change is reported until insertText commits.
void TextView::setMarkedText(const std::string& text) {
  if (!editable_) return;
  marked_ = text;
  sizeToFitText();
  setNeedsDisplay();
}

void TextView::keyDown(const Event& e) {
  // Shortcuts are handled before the editable check so that select all and copy work in read-only
  // text; cut and paste check for themselves.
  if (char command = editCommandFor(e)) {
    if (command == 'a') selectAll();
    else if (command == 'c') copy();
    else if (command == 'x') cut();
    else if (command == 'v') paste();
    return;
  }
  if (!editable_) {
    View::keyDown(e);
    return;
  }
  std::string s = text_.string();
  switch (e.keyCode) {
    case KeyCode::deleteBackward: {
      // With no selection, the character before the caret is selected first, so both cases end in
      // the same deletion.
      if (selection_.length == 0) {
        size_t from = previousCharacter(s, selection_.location);
        selection_ = {from, selection_.location - from};
      }
      insertText("");
      return;
    }
    case KeyCode::returnKey: insertText("\n"); return;
    // With a selection, an arrow only collapses it to the start or the end; without one, the caret
    // moves by a whole character.
    case KeyCode::leftArrow:
      setSelectedRange({selection_.length ? selection_.location : previousCharacter(s, selection_.location), 0});
      return;
    case KeyCode::rightArrow:
      setSelectedRange({selection_.length ? selection_.end() : nextCharacter(s, selection_.location), 0});
      return;
    default: break;
  }
  if (e.keyCode == KeyCode::escape || e.keyCode == KeyCode::tab || e.characters.empty() ||
      (e.modifierFlags & (ModifierFlags::command | ModifierFlags::control))) {
    View::keyDown(e);
    return;
  }
  std::string typed;
  for (char c : e.characters)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) typed += c;
  // The check matters: inserting an empty string would delete the selection.
  if (!typed.empty()) insertText(typed);
}

// Indexes refer to text_, without any composition. Points above the text fall in the first block
// and points below it in the last. With two blocks 20 high and the text starting at y 0, a click
// at y 25 is looked up at y 5 in the second.
size_t TextView::characterIndexForPoint(Point p) const {
  const AttributedString& shown = text_;
  Rect tr = textRect();
  auto all = blocks(shown);
  for (auto& b : all) {
    if (p.y >= tr.y() + b.top + b.height && &b != &all.back()) continue;
    AttributedString part = shown.substring(b.start, b.end);
    return b.start + TextLayout::indexAtPoint(part, styleFor(b.alignment), tr.width(),
                                              {p.x - tr.x(), p.y - tr.y() - b.top});
  }
  return text_.length();
}

// If the link covers bytes 0 to 4, a click on the right half of its last letter gives index 4; the
// run there is not the link, so the character before is tried.
std::optional<std::string> TextView::linkAtPoint(Point p) const {
  size_t i = characterIndexForPoint(p);
  // The index is before the character under the point once past its middle; either side may
  // be the link.
  for (size_t at : {i, i > 0 ? previousCharacter(text_.string(), i) : i}) {
    const TextRun* r = text_.runAt(at);
    if (r && r->link) return r->link;
  }
  return std::nullopt;
}

void TextView::mouseDown(const Event& e) {
  if (!acceptsFirstResponder()) {
    View::mouseDown(e);
    return;
  }
  makeFirstResponder(this);
  Point p = convertPoint(e.locationInWindow, nullptr);
  dragAnchor_ = characterIndexForPoint(p);
  dragged_ = false;
  marked_.clear();
  setSelectedRange({dragAnchor_, 0});
}

void TextView::mouseDragged(const Event& e) {
  if (!acceptsFirstResponder()) return;
  size_t i = characterIndexForPoint(convertPoint(e.locationInWindow, nullptr));
  // Once set, this stays set until the next press, so dragging back to the anchor does not open a
  // link on release.
  if (i != dragAnchor_) dragged_ = true;
  // Drags work both ways: anchor 8 and index 3 select location 3, length 5.
  setSelectedRange({std::min(i, dragAnchor_), std::max(i, dragAnchor_) - std::min(i, dragAnchor_)});
}

void TextView::mouseUp(const Event& e) {
  Point p = convertPoint(e.locationInWindow, nullptr);
  if (dragged_) return;
  auto link = linkAtPoint(p);
  if (!link) return;
  // Holds the view while the handler runs, as the handler may release the last other reference to
  // it.
  auto keep = shared_from_this();
  if (clickedOnLink_ && clickedOnLink_(*this, *link)) return;
  Workspace::openURL(*link);
}

Rect TextView::caretRectInBounds() const {
  AttributedString shown = shownText();
  size_t caret = selection_.location + marked_.size();
  Rect tr = textRect();
  auto all = blocks(shown);
  for (auto& b : all) {
    // A caret at a block's end, before its newline, belongs to that block: with blocks 0 to 2 and
    // 3 to 5, caret 2 is in the first and 3 in the second.
    if (caret > b.end && &b != &all.back()) continue;
    AttributedString part = shown.substring(b.start, b.end);
    Rect r = TextLayout::caretRect(part, styleFor(b.alignment), tr.width(), caret - std::min(caret, b.start));
    return {tr.x() + r.x(), tr.y() + b.top + r.y(), r.width(), r.height()};
  }
  return {tr.x(), tr.y(), 1, font_.defaultLineHeight()};
}

Rect TextView::caretRectInWindow() const { return convertRectTo(caretRectInBounds(), nullptr); }

void TextView::draw(GraphicsContext& context, const Rect&) {
  if (drawsBackground_) context.fillRect(bounds(), background_);
  AttributedString shown = shownText();
  Rect tr = textRect();
  auto all = blocks(shown);
  // The highlight is filled before the text so that glyphs stay on top. It is left out during
  // composition, when the marked text takes the selection's place.
  if (selection_.length > 0 && marked_.empty()) {
    // Each selected line's stretch, from caret to caret.
    for (auto& b : all) {
      // Clips the selection to the block; blocks it does not reach end up with a >= z.
      size_t a = std::max(selection_.location, b.start), z = std::min(selection_.end(), b.end);
      if (a >= z) continue;
      AttributedString part = shown.substring(b.start, b.end);
      ParagraphStyle style = styleFor(b.alignment);
      Rect ra = TextLayout::caretRect(part, style, tr.width(), a - b.start);
      Rect rz = TextLayout::caretRect(part, style, tr.width(), z - b.start);
      Color highlight = Color::controlAccentColor().withAlphaComponent(0.3);
      double top = tr.y() + b.top;
      if (ra.y() == rz.y()) {
        context.fillRect({tr.x() + ra.x(), top + ra.y(), rz.x() - ra.x(), ra.height()}, highlight);
      } else {
        // A wrapped selection takes three rectangles: first line to the right edge, full-width
        // lines between, and last line up to the end caret. The middle one has no height when the
        // two lines are adjacent.
        context.fillRect({tr.x() + ra.x(), top + ra.y(), tr.width() - ra.x(), ra.height()}, highlight);
        context.fillRect({tr.x(), top + ra.maxY(), tr.width(), rz.y() - ra.maxY()}, highlight);
        context.fillRect({tr.x(), top + rz.y(), rz.x(), rz.height()}, highlight);
      }
    }
  }
  for (auto& b : all)
    context.drawText(shown.substring(b.start, b.end), {tr.x(), tr.y() + b.top, tr.width(), b.height}, styleFor(b.alignment));
  if (editable_ && selection_.length == 0 && window() && window()->isKeyWindow() && firstResponder() == this)
    context.fillRect(caretRectInBounds(), textColor_);
}

// Runs are listed only if at least one has an attribute of its own. A selection prints as location
// and length, such as 1+3.
std::string TextView::dumpAttributes() const {
  std::string s = " text=" + dumpQuoted(text_.string()) + (editable_ ? " editable" : "");
  bool plain = std::all_of(text_.runs().begin(), text_.runs().end(), [](const TextRun& r) {
    return !r.font && !r.color && !r.link && !r.underline && !r.alignment;
  });
  if (!marked_.empty()) s += " marked=" + dumpQuoted(marked_);
  if (selection_.length) s += " selected=" + std::to_string(selection_.location) + "+" + std::to_string(selection_.length);
  if (plain) return s;
  s += " runs=[";
  bool first = true;
  for (auto& r : text_.runs()) {
    s += (first ? "" : ", ") + dumpQuoted(r.text);
    first = false;
    std::string a;
    auto add = [&](const std::string& word) { a += (a.empty() ? "" : " ") + word; };
    if (r.font) {
      if (r.font->weight() >= FontWeight::semibold) add("bold");
      if (r.font->isItalic()) add("italic");
      char size[32];
      std::snprintf(size, sizeof size, "%g", r.font->pointSize());
      add(std::string("size=") + size);
      if (r.font->isMonospaced()) add("mono");
    }
    // The colour is resolved for the current appearance, so the same text can dump differently in
    // light and dark.
    if (r.color) add("color=" + hex(r.color->resolved(effectiveAppearance())));
    if (r.underline) add("underline");
    if (r.link) add("link=" + *r.link);
    if (r.alignment && *r.alignment != TextAlignment::natural) {
      // Indexed by the enum's value, so the order here must match TextAlignment.
      static const char* names[] = {"left", "center", "right", "justified", "natural"};
      add(std::string("align=") + names[static_cast<int>(*r.alignment)]);
    }
    if (!a.empty()) s += "{" + a + "}";
  }
  return s + "]";
}

}  // namespace platform
