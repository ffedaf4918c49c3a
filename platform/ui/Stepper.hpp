// A stepper: two arrows that step an integer value by an increment between a minimum and a
// maximum. A click on the upper half steps up, on the lower half down; without wrapping the
// value stops at the bounds. Every click on an enabled stepper sends the action.
#pragma once

#include "platform/ui/Control.hpp"

namespace platform {

class Stepper : public Control {
 public:
  using Control::Control;
  std::string className() const override { return "Stepper"; }

  long integerValue() const override { return value_; }
  // Kept within the bounds.
  void setIntegerValue(long value) override;
  std::string stringValue() const override { return std::to_string(value_); }
  void setStringValue(const std::string& s) override { setIntegerValue(std::strtol(s.c_str(), nullptr, 10)); }
  long minValue() const { return min_; }
  void setMinValue(long m);
  long maxValue() const { return max_; }
  void setMaxValue(long m);
  long increment() const { return increment_; }
  void setIncrement(long i) { increment_ = i > 0 ? i : 1; }
  bool valueWraps() const { return wraps_; }
  void setValueWraps(bool w) { wraps_ = w; }

  // What a click on an arrow does.
  void stepUp() { step(increment_); }
  void stepDown() { step(-increment_); }

  Size intrinsicContentSize() const override { return {15, 22}; }
  void mouseDown(const Event& e) override;
  void mouseUp(const Event& e) override;
  void draw(GraphicsContext& context, const Rect& dirtyRect) override;
  std::string dumpAttributes() const override;

 private:
  void step(long by);

  long value_ = 0;
  long min_ = 0;
  long max_ = 100;
  long increment_ = 1;
  bool wraps_ = false;
  int pressed_ = 0;  // +1 upper arrow, -1 lower arrow
};

}  // namespace platform
