// Base of the controls: enabled state, an action callback, a font and text placement.
#pragma once

#include <functional>
#include <string>

#include "platform/ui/AttributedString.hpp"
#include "platform/ui/Font.hpp"
#include "platform/ui/View.hpp"

namespace platform {

enum class ControlState { mixed = -1, off = 0, on = 1 };

class Control : public View {
 public:
  using Action = std::function<void(Control&)>;
  using View::View;

  std::string className() const override { return "Control"; }

  bool isEnabled() const { return enabled_; }
  virtual void setEnabled(bool enabled);
  bool isHighlighted() const { return highlighted_; }
  virtual void setHighlighted(bool highlighted);

  void setAction(Action action) { action_ = std::move(action); }
  bool hasAction() const { return static_cast<bool>(action_); }
  // Runs the action with this control (a copy of the callback, so it may replace itself).
  void sendAction();

  const Font& font() const { return font_; }
  virtual void setFont(const Font& font);
  TextAlignment alignment() const { return alignment_; }
  void setAlignment(TextAlignment a) { alignment_ = a, setNeedsDisplay(); }
  LineBreakMode lineBreakMode() const { return lineBreakMode_; }
  void setLineBreakMode(LineBreakMode m) { lineBreakMode_ = m, setNeedsDisplay(); }

  virtual std::string stringValue() const { return {}; }
  virtual void setStringValue(const std::string&) {}
  // The value as a whole number: the text read as one, 0 when it is none.
  virtual long integerValue() const;
  virtual void setIntegerValue(long value) { setStringValue(std::to_string(value)); }

  // Resizes the frame to the fitting size, keeping the origin.
  void sizeToFit();
  Size fittingSize() const override;

  std::string dumpAttributes() const override;

 protected:
  // Whether the control has the keyboard: the first responder of the key window.
  bool hasKeyboardFocus() const;
  // The ring a control shows while it has the keyboard, around `frame`.
  void drawFocusRing(GraphicsContext& context, const Rect& frame) const;

  Font font_ = Font::systemFont(0);
  TextAlignment alignment_ = TextAlignment::natural;
  LineBreakMode lineBreakMode_ = LineBreakMode::byTruncatingTail;

 private:
  bool enabled_ = true;
  bool highlighted_ = false;
  Action action_;
};

// Quotes a text for a tree dump: "..." with quotes, backslashes and newlines escaped.
std::string dumpQuoted(const std::string& text);

}  // namespace platform
