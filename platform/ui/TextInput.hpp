// What editable text views offer the keyboard's input method and the edit commands. The live
// host gives commits and pre-edit text to the first responder when it is a TextInputClient,
// and asks it where its caret is for the input method's candidate window.
#pragma once

#include <cstddef>
#include <string>

#include "platform/ui/Event.hpp"
#include "platform/ui/Geometry.hpp"

namespace platform {

// A stretch of UTF-8 text in bytes: a selection, or the caret when empty.
struct TextRange {
  size_t location = 0;
  size_t length = 0;
  size_t end() const { return location + length; }
  friend bool operator==(const TextRange&, const TextRange&) = default;
};

class TextInputClient {
 public:
  virtual ~TextInputClient() = default;
  // Committed text, in place of the selection.
  virtual void insertText(const std::string& text) = 0;
  // Text being composed, shown underlined at the caret; empty ends the composing.
  virtual void setMarkedText(const std::string& text) = 0;
  virtual const std::string& markedText() const = 0;
  // The caret, in window coordinates.
  virtual Rect caretRectInWindow() const = 0;
  // Whether composing text may be shown (never in a secure field).
  virtual bool showsMarkedText() const { return true; }
};

// The edit command a key stands for: 'a' select all, 'c' copy, 'x' cut, 'v' paste, with
// Control (the desktop's keys) or Command; 0 for any other key.
inline char editCommandFor(const Event& e) {
  if (!(e.modifierFlags & (ModifierFlags::control | ModifierFlags::command))) return 0;
  if (e.modifierFlags & (ModifierFlags::option | ModifierFlags::shift)) return 0;
  if (e.characters.size() != 1) return 0;
  char c = e.characters[0];
  if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (c >= 1 && c <= 26) c = static_cast<char>(c - 1 + 'a');  // control characters as typed
  return c == 'a' || c == 'c' || c == 'x' || c == 'v' ? c : 0;
}

}  // namespace platform
