#include "platform/ui/ProgressIndicator.hpp"

#include <cmath>

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/DispatchTimer.hpp"
#include "platform/ui/BezierPath.hpp"
#include "platform/ui/GraphicsContext.hpp"

namespace platform {

namespace {
constexpr int kSpokes = 12;
}

ProgressIndicator::~ProgressIndicator() {
  if (timer_) timer_->cancel();
}

void ProgressIndicator::startAnimation() {
  if (animating_) return;
  animating_ = true;
  std::weak_ptr<View> weak = weak_from_this();
  timer_ = DispatchTimer::create(DispatchQueue::main(), [weak] {
    if (auto self = std::static_pointer_cast<ProgressIndicator>(weak.lock())) self->advanceAnimation();
  });
  timer_->schedule(std::chrono::milliseconds(83), std::chrono::milliseconds(83));
  setNeedsDisplay();
}

void ProgressIndicator::stopAnimation() {
  if (!animating_) return;
  animating_ = false;
  if (timer_) timer_->cancel();
  timer_.reset();
  setNeedsDisplay();
}

void ProgressIndicator::advanceAnimation() {
  phase_ = (phase_ + 1) % kSpokes;
  setNeedsDisplay();
}

Size ProgressIndicator::intrinsicContentSize() const {
  if (style_ == ProgressIndicatorStyle::spinning) return {32, 32};
  return {noIntrinsicMetric, 20};
}

void ProgressIndicator::draw(GraphicsContext& context, const Rect&) {
  if (!animating_ && !displayedWhenStopped_) return;
  Rect b = bounds();
  if (style_ == ProgressIndicatorStyle::spinning) {
    double radius = std::min(b.width(), b.height()) / 2;
    Point c{b.midX(), b.midY()};
    for (int i = 0; i < kSpokes; ++i) {
      // The spoke at the phase is darkest; the others fade behind it, clockwise.
      int age = ((phase_ - i) % kSpokes + kSpokes) % kSpokes;
      double a = M_PI / 2 - 2 * M_PI * i / kSpokes;
      if (context.isFlipped()) a = -a;
      BezierPath spoke;
      spoke.moveTo({c.x + std::cos(a) * radius * 0.45, c.y + std::sin(a) * radius * 0.45});
      spoke.lineTo({c.x + std::cos(a) * radius * 0.9, c.y + std::sin(a) * radius * 0.9});
      spoke.setLineWidth(std::max(1.0, radius / 6));
      spoke.setLineCapStyle(LineCapStyle::round);
      context.setStrokeColor(Color::labelColor().withAlphaComponent(0.9 - 0.06 * age));
      spoke.stroke(context);
    }
    return;
  }
  Rect track{b.x(), b.midY() - 3, b.width(), 6};
  BezierPath trackPath = BezierPath::roundedRect(track, 3, 3);
  context.setFillColor(Color::labelColor().withAlphaComponent(0.1));
  trackPath.fill(context);
  context.saveGState();
  trackPath.addClip(context);
  if (indeterminate_) {
    double w = track.width() / 3, x = track.x() + std::fmod(phase_ * track.width() / kSpokes, track.width() + w) - w;
    context.setFillColor(Color::controlAccentColor());
    BezierPath::roundedRect({x, track.y(), w, track.height()}, 3, 3).fill(context);
  } else {
    double f = max_ > min_ ? std::clamp((value_ - min_) / (max_ - min_), 0.0, 1.0) : 0;
    context.setFillColor(Color::controlAccentColor());
    BezierPath::roundedRect({track.x(), track.y(), track.width() * f, track.height()}, 3, 3).fill(context);
  }
  context.restoreGState();
}

std::string ProgressIndicator::dumpAttributes() const {
  return std::string(style_ == ProgressIndicatorStyle::spinning ? " style=spinning" : " style=bar") +
         (animating_ ? " animating" : "");
}

}  // namespace platform
