// Editing a field's plain UTF-8 text: a caret and a selection kept on character boundaries, the
// moves and deletions the desktop's keys make, and an undo history. No drawing; fields keep one.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/ui/Event.hpp"
#include "platform/ui/TextInput.hpp"

namespace platform {

size_t characterBoundaryAtOrBefore(const std::string& s, size_t i);
size_t previousCharacter(const std::string& s, size_t i);
size_t nextCharacter(const std::string& s, size_t i);
// Word moves as Control with the arrows makes them: to the start of this or the previous word,
// to the end of this or the next one. Letters, digits and any non-ASCII character make words.
size_t previousWordStart(const std::string& s, size_t i);
size_t nextWordEnd(const std::string& s, size_t i);
// What a double click at `i` selects: the word there, or the run of spaces or punctuation.
TextRange wordRangeAt(const std::string& s, size_t i);

enum class TextEditCommand {
  none,
  moveBackward,
  moveForward,
  moveWordBackward,
  moveWordForward,
  moveToStart,
  moveToEnd,
  deleteBackward,
  deleteForward,
  deleteWordBackward,
  deleteWordForward,
  selectAll,
  copy,
  cut,
  paste,
  undo,
  redo,
};

struct TextEditKey {
  TextEditCommand command = TextEditCommand::none;
  bool extendsSelection = false;  // Shift with a move
};

// The edit a key makes in a one-line field on this desktop (Control, or Command, for the
// shortcuts); none for keys that type or that the field passes on.
TextEditKey textEditKeyFor(const Event& e);

class EditableText {
 public:
  enum class EditKind { typing, deleting, other };

  const std::string& string() const { return text_; }
  // Replaces everything: the caret goes to the end and the history is dropped.
  void reset(std::string text);

  size_t anchor() const { return anchor_; }
  size_t caret() const { return caret_; }
  TextRange selectedRange() const;
  bool hasSelection() const { return anchor_ != caret_; }
  // The caret at `caret`, the selection reaching back to `anchor`; both kept on boundaries.
  void select(size_t anchor, size_t caret);
  void selectAll() { select(0, text_.size()); }
  // A move; word moves go to the ends when `byWords` is off (where words may not be told).
  void move(TextEditCommand command, bool extend, bool byWords = true);
  // What a deletion removes: the selection, else the character or word before or after.
  TextRange deletionRange(TextEditCommand command, bool byWords = true) const;

  // The text with `range` replaced, for a check before the edit is made.
  std::string replacing(TextRange range, const std::string& with) const;
  // Replaces `range` and puts the caret after the new text. Typing and deleting next to the
  // last edit of the same kind join it in one undo step.
  void replace(TextRange range, const std::string& with, EditKind kind);

  bool keepsHistory() const { return keepsHistory_; }
  void setKeepsHistory(bool keeps);
  bool canUndo() const { return !undo_.empty(); }
  bool canRedo() const { return !redo_.empty(); }
  bool undo();
  bool redo();

 private:
  struct State {
    std::string text;
    size_t anchor, caret;
  };
  static constexpr size_t kHistoryLimit = 100;
  State state() const { return {text_, anchor_, caret_}; }
  void restore(const State& s);

  std::string text_;
  size_t anchor_ = 0, caret_ = 0;
  bool keepsHistory_ = true;
  std::vector<State> undo_, redo_;
  EditKind lastKind_ = EditKind::other;
  bool joinable_ = false;
  size_t lastEdit_ = 0;  // where the last joinable edit left the caret
};

}  // namespace platform
