// An indeterminate progress indicator, spinning or as a bar. While animating, a main-queue timer
// advances its phase; the phase only changes there, so a render between ticks is stable.
#pragma once

#include <memory>

#include "platform/ui/View.hpp"

namespace platform {

class DispatchTimer;

enum class ProgressIndicatorStyle { bar = 0, spinning = 1 };

class ProgressIndicator : public View {
 public:
  using View::View;
  ~ProgressIndicator() override;
  std::string className() const override { return "ProgressIndicator"; }

  ProgressIndicatorStyle style() const { return style_; }
  void setStyle(ProgressIndicatorStyle s) { style_ = s, setNeedsDisplay(); }
  bool isIndeterminate() const { return indeterminate_; }
  void setIndeterminate(bool i) { indeterminate_ = i, setNeedsDisplay(); }
  double doubleValue() const { return value_; }
  void setDoubleValue(double v) { value_ = v, setNeedsDisplay(); }
  double minValue() const { return min_; }
  double maxValue() const { return max_; }
  void setMinValue(double v) { min_ = v; }
  void setMaxValue(double v) { max_ = v; }
  bool isDisplayedWhenStopped() const { return displayedWhenStopped_; }
  void setDisplayedWhenStopped(bool d) { displayedWhenStopped_ = d, setNeedsDisplay(); }

  void startAnimation();
  void stopAnimation();
  bool isAnimating() const { return animating_; }
  int animationPhase() const { return phase_; }
  void advanceAnimation();

  Size intrinsicContentSize() const override;
  void draw(GraphicsContext& context, const Rect& dirtyRect) override;
  std::string dumpAttributes() const override;

 private:
  ProgressIndicatorStyle style_ = ProgressIndicatorStyle::bar;
  bool indeterminate_ = true;
  double value_ = 0, min_ = 0, max_ = 100;
  bool displayedWhenStopped_ = true;
  bool animating_ = false;
  int phase_ = 0;
  std::shared_ptr<DispatchTimer> timer_;
};

}  // namespace platform
