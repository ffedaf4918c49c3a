/*
 * Edits UTF-8 text by byte offset, keeping the caret and the selection's ends at the start of a
 * character or at the end of the text. The free functions find character and word boundaries and
 * turn a key event into a command, which EditableText applies to its text. A deletion takes two
 * calls: deletionRange gives the range and replace removes it. replace saves the earlier state for
 * undo unless the edit continues the last one; a selection change, undo, redo or reset ends such a
 * run.
 */
#include "platform/ui/TextEditing.hpp"

#include <algorithm>

namespace platform {

namespace {

// UTF-8 bytes after a character's first have the form 10xxxxxx: é is C3 A9, and A9 masked with C0
// gives 80, while C3 gives C0.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

enum class CharClass { word, space, other };

// The cast matters where plain char is signed, as bytes from 0x80 up would compare as negative.
// Lead and continuation bytes both count as word, so a multi-byte character has one class.
CharClass classAt(const std::string& s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return CharClass::word;
  if (c == ' ' || c == '\t' || c == '\n') return CharClass::space;
  return CharClass::other;
}

// False at the end of the text, so the word loops may ask there.
bool wordAt(const std::string& s, size_t i) { return i < s.size() && classAt(s, i) == CharClass::word; }

}  // namespace

// An offset past the end becomes the size, which counts as a boundary. In "aé" (3 bytes) offset 2
// lies inside é and gives 1.
size_t characterBoundaryAtOrBefore(const std::string& s, size_t i) {
  i = std::min(i, s.size());
  while (i > 0 && i < s.size() && continuation(s[i])) --i;
  return i;
}

size_t previousCharacter(const std::string& s, size_t i) {
  i = characterBoundaryAtOrBefore(s, i);
  if (i == 0) return 0;
  --i;
  while (i > 0 && continuation(s[i])) --i;
  return i;
}

size_t nextCharacter(const std::string& s, size_t i) {
  if (i >= s.size()) return s.size();
  ++i;
  while (i < s.size() && continuation(s[i])) ++i;
  return i;
}

// Skips what is not a word, then the word itself: in "ab, cd" offset 4 goes back over the space
// and comma to 2, then to 0.
size_t previousWordStart(const std::string& s, size_t i) {
  i = characterBoundaryAtOrBefore(s, i);
  while (i > 0 && !wordAt(s, previousCharacter(s, i))) i = previousCharacter(s, i);
  while (i > 0 && wordAt(s, previousCharacter(s, i))) i = previousCharacter(s, i);
  return i;
}

// The mirror of previousWordStart: in "ab, cd" offset 2 passes the comma and space to 4, then ends
// at 6.
size_t nextWordEnd(const std::string& s, size_t i) {
  i = characterBoundaryAtOrBefore(s, i);
  while (i < s.size() && !wordAt(s, i)) i = nextCharacter(s, i);
  while (i < s.size() && wordAt(s, i)) i = nextCharacter(s, i);
  return i;
}

// Grows both ways from one character over neighbours of its class. In "ab  cd" offset 2 touches
// the word before it and gives {0, 2}; offset 3 gives the two spaces, {2, 2}.
TextRange wordRangeAt(const std::string& s, size_t i) {
  if (s.empty()) return {};
  i = characterBoundaryAtOrBefore(s, i);
  // Past the end, or just after a word with no word at the point: the character before.
  if (i == s.size() || (!wordAt(s, i) && i > 0 && wordAt(s, previousCharacter(s, i)))) i = previousCharacter(s, i);
  const CharClass kind = classAt(s, i);
  size_t from = i, to = nextCharacter(s, i);
  while (from > 0 && classAt(s, previousCharacter(s, from)) == kind) from = previousCharacter(s, from);
  while (to < s.size() && classAt(s, to) == kind) to = nextCharacter(s, to);
  return {from, to - from};
}

TextEditKey textEditKeyFor(const Event& e) {
  using C = TextEditCommand;
  const std::uint32_t m = e.modifierFlags;
  const bool shortcut = m & (ModifierFlags::control | ModifierFlags::command);
  const bool shift = m & ModifierFlags::shift;
  // With Option held no command results, so the field may still take the key as typed text.
  if (m & ModifierFlags::option) return {};
  switch (e.keyCode) {
    case KeyCode::leftArrow: return {shortcut ? C::moveWordBackward : C::moveBackward, shift};
    case KeyCode::rightArrow: return {shortcut ? C::moveWordForward : C::moveForward, shift};
    case KeyCode::home: return {C::moveToStart, shift};
    case KeyCode::end: return {C::moveToEnd, shift};
    case KeyCode::deleteBackward: return {shortcut ? C::deleteWordBackward : C::deleteBackward};
    case KeyCode::forwardDelete:
      if (shift && !shortcut) return {C::cut};
      return {shortcut ? C::deleteWordForward : C::deleteForward};
    default: break;
  }
  if (!shortcut || e.characters.size() != 1) return {};
  char c = e.characters[0];
  // Control with a letter can arrive as a code from 1 to 26: 1 becomes 'a' and 26 becomes 'z'.
  if (c >= 1 && c <= 26) c = static_cast<char>(c - 1 + 'a');  // control characters as typed
  if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (shift) return c == 'z' ? TextEditKey{C::redo} : TextEditKey{};
  switch (c) {
    case 'a': return {C::selectAll};
    case 'c': return {C::copy};
    case 'x': return {C::cut};
    case 'v': return {C::paste};
    case 'z': return {C::undo};
    case 'y': return {C::redo};
    default: return {};
  }
}

void EditableText::reset(std::string text) {
  text_ = std::move(text);
  anchor_ = caret_ = text_.size();
  undo_.clear();
  redo_.clear();
  joinable_ = false;
}

TextRange EditableText::selectedRange() const {
  const size_t from = std::min(anchor_, caret_);
  return {from, std::max(anchor_, caret_) - from};
}

// Ends the undo run, so typing after a caret move is a step of its own.
void EditableText::select(size_t anchor, size_t caret) {
  anchor_ = characterBoundaryAtOrBefore(text_, anchor);
  caret_ = characterBoundaryAtOrBefore(text_, caret);
  joinable_ = false;
}

void EditableText::move(TextEditCommand command, bool extend, bool byWords) {
  using C = TextEditCommand;
  const TextRange sel = selectedRange();
  size_t to = caret_;
  switch (command) {
    case C::moveBackward:
      // Without Shift a selection collapses to its near edge instead of moving a character on from
      // the caret.
      to = (hasSelection() && !extend) ? sel.location : previousCharacter(text_, caret_);
      break;
    case C::moveForward: to = (hasSelection() && !extend) ? sel.end() : nextCharacter(text_, caret_); break;
    case C::moveWordBackward: to = byWords ? previousWordStart(text_, caret_) : 0; break;
    case C::moveWordForward: to = byWords ? nextWordEnd(text_, caret_) : text_.size(); break;
    case C::moveToStart: to = 0; break;
    case C::moveToEnd: to = text_.size(); break;
    default: return;
  }
  select(extend ? anchor_ : to, to);
}

// At the start or end of the text the range can be empty, which replace ignores when there is
// nothing to insert.
TextRange EditableText::deletionRange(TextEditCommand command, bool byWords) const {
  using C = TextEditCommand;
  if (hasSelection()) return selectedRange();
  size_t from = caret_, to = caret_;
  switch (command) {
    case C::deleteBackward: from = previousCharacter(text_, caret_); break;
    case C::deleteForward: to = nextCharacter(text_, caret_); break;
    case C::deleteWordBackward: from = byWords ? previousWordStart(text_, caret_) : 0; break;
    case C::deleteWordForward: to = byWords ? nextWordEnd(text_, caret_) : text_.size(); break;
    default: break;
  }
  return {from, to - from};
}

std::string EditableText::replacing(TextRange range, const std::string& with) const {
  const size_t from = characterBoundaryAtOrBefore(text_, range.location);
  // The end is held at or after the start, so the length below cannot wrap around. replace rounds
  // the same way, so a check made on this result sees the text that replace would leave.
  const size_t to = characterBoundaryAtOrBefore(text_, std::max(from, range.end()));
  std::string s = text_;
  s.replace(from, to - from, with);
  return s;
}

void EditableText::replace(TextRange range, const std::string& with, EditKind kind) {
  const size_t from = characterBoundaryAtOrBefore(text_, range.location);
  const size_t to = characterBoundaryAtOrBefore(text_, std::max(from, range.end()));
  if (from == to && with.empty()) return;
  if (keepsHistory_) {
    // Typing goes on where it stopped; deleting goes on back or forward from there.
    const bool joins = joinable_ && kind == lastKind_ && kind != EditKind::other &&
                       (kind == EditKind::typing ? from == lastEdit_ && to == from
                                                 : (to == lastEdit_ || from == lastEdit_) && with.empty());
    // Typing "abc" saves one state, the text before "a", as "b" and "c" start where the last edit
    // ended. Typing over a selection has to differ from from and so starts a new step.
    if (!joins) {
      undo_.push_back(state());
      if (undo_.size() > kHistoryLimit) undo_.erase(undo_.begin());
    }
    // The undone states no longer follow from the text once it is edited, even when the edit
    // joined a step.
    redo_.clear();
  }
  text_.replace(from, to - from, with);
  anchor_ = caret_ = from + with.size();
  lastKind_ = kind;
  lastEdit_ = caret_;
  joinable_ = true;
}

// Turning the history off drops the saved states at once; the text and selection stay.
void EditableText::setKeepsHistory(bool keeps) {
  keepsHistory_ = keeps;
  if (!keeps) undo_.clear(), redo_.clear();
}

void EditableText::restore(const State& s) {
  text_ = s.text;
  anchor_ = std::min(s.anchor, text_.size());
  caret_ = std::min(s.caret, text_.size());
  joinable_ = false;
}

// The current state goes to the redo list first. The saved one is popped after restore, which
// reads it by reference.
bool EditableText::undo() {
  if (undo_.empty()) return false;
  redo_.push_back(state());
  restore(undo_.back());
  undo_.pop_back();
  return true;
}

bool EditableText::redo() {
  if (redo_.empty()) return false;
  undo_.push_back(state());
  restore(redo_.back());
  redo_.pop_back();
  return true;
}

}  // namespace platform
