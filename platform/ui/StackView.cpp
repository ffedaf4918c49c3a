#include "platform/ui/StackView.hpp"

#include <algorithm>
#include <limits>

#include "platform/ui/TextField.hpp"

namespace platform {

namespace {

using Axis = UserInterfaceLayoutOrientation;

struct Extent {
  double length = 0;
  bool intrinsic = true;  // false: the view has no opinion and may take any length
};

// A view's size when it is `width` wide at most (none: as wide as it likes).
Size measure(const View& v, std::optional<double> width) {
  Size s;
  if (auto* stack = dynamic_cast<const StackView*>(&v)) {
    s = stack->fittingSizeForWidth(v.fixedWidth() ? v.fixedWidth() : width);
  } else if (auto* field = dynamic_cast<const TextField*>(&v)) {
    Size single = field->cellSizeForWidth(std::nullopt);
    double w = v.fixedWidth() ? *v.fixedWidth() : width ? std::min(*width, single.width) : single.width;
    s = {w, field->cellSizeForWidth(w).height};
  } else {
    s = v.intrinsicContentSize();
    s.width = std::max(0.0, s.width);
    s.height = std::max(0.0, s.height);
  }
  if (v.fixedWidth()) s.width = *v.fixedWidth();
  if (v.fixedHeight()) s.height = *v.fixedHeight();
  return s;
}

bool hasIntrinsic(const View& v, Axis axis) {
  if (axis == Axis::horizontal ? v.fixedWidth().has_value() : v.fixedHeight().has_value()) return true;
  if (dynamic_cast<const StackView*>(&v)) return false;
  Size s = v.intrinsicContentSize();
  return (axis == Axis::horizontal ? s.width : s.height) != View::noIntrinsicMetric;
}

bool isFixed(const View& v, Axis axis) {
  return axis == Axis::horizontal ? v.fixedWidth().has_value() : v.fixedHeight().has_value();
}

// Lengths along the stack: spare room goes to a view without an intrinsic length, else to the
// one that hugs least; missing room comes from the least resistant views first.
void distribute(std::vector<double>& lengths, const std::vector<View*>& views, Axis axis, double available) {
  double need = 0;
  for (double l : lengths) need += l;
  double diff = available - need;
  if (diff > 0) {
    int target = -1;
    for (size_t i = 0; i < views.size() && target < 0; ++i)
      if (!hasIntrinsic(*views[i], axis)) target = static_cast<int>(i);
    if (target < 0) {
      float lowest = std::numeric_limits<float>::max();
      for (size_t i = 0; i < views.size(); ++i) {
        if (isFixed(*views[i], axis)) continue;
        float p = views[i]->contentHuggingPriority(axis);
        if (p < lowest) lowest = p, target = static_cast<int>(i);
      }
    }
    if (target >= 0) lengths[static_cast<size_t>(target)] += diff;
    return;
  }
  std::vector<size_t> order;
  for (size_t i = 0; i < views.size(); ++i)
    if (!isFixed(*views[i], axis)) order.push_back(i);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return views[a]->contentCompressionResistancePriority(axis) < views[b]->contentCompressionResistancePriority(axis);
  });
  double missing = -diff;
  for (size_t i : order) {
    if (missing <= 0) break;
    double take = std::min(missing, lengths[i]);
    lengths[i] -= take;
    missing -= take;
  }
}

}  // namespace

std::shared_ptr<StackView> StackView::stackViewWithViews(std::vector<std::shared_ptr<View>> views) {
  auto stack = std::make_shared<StackView>();
  for (auto& v : views) stack->addArrangedSubview(std::move(v));
  return stack;
}

std::vector<std::shared_ptr<View>> StackView::arrangedSubviews() const {
  std::vector<std::shared_ptr<View>> out;
  for (auto& w : arranged_)
    if (auto v = w.lock(); v && v->superview() == this) out.push_back(v);
  return out;
}

void StackView::addArrangedSubview(std::shared_ptr<View> view) {
  insertArrangedSubview(std::move(view), static_cast<int>(arranged_.size()));
}

void StackView::insertArrangedSubview(std::shared_ptr<View> view, int index) {
  if (!view) return;
  removeArrangedSubview(view.get());
  if (view->superview() != this) addSubview(view);
  index = std::clamp(index, 0, static_cast<int>(arranged_.size()));
  arranged_.insert(arranged_.begin() + index, view);
  setNeedsLayout();
}

void StackView::removeArrangedSubview(const View* view) {
  std::erase_if(arranged_, [&](const std::weak_ptr<View>& w) {
    auto v = w.lock();
    return !v || v.get() == view;
  });
  setNeedsLayout();
}

std::vector<StackView::Placed> StackView::arrange(std::optional<double> width, std::optional<double> height,
                                                  Size* used) const {
  std::vector<View*> views;
  for (auto& v : arrangedSubviews())
    if (!v->isHidden()) views.push_back(v.get());
  const bool horizontal = orientation_ == Axis::horizontal;
  const Axis across = horizontal ? Axis::vertical : Axis::horizontal;
  const double gaps = views.empty() ? 0 : spacing_ * static_cast<double>(views.size() - 1);
  const double padX = insets_.left + insets_.right, padY = insets_.top + insets_.bottom;

  std::vector<double> w(views.size()), h(views.size());
  if (horizontal) {
    for (size_t i = 0; i < views.size(); ++i) w[i] = measure(*views[i], std::nullopt).width;
    if (width) distribute(w, views, Axis::horizontal, *width - padX - gaps);
    double tallest = 0;
    for (size_t i = 0; i < views.size(); ++i) tallest = std::max(tallest, h[i] = measure(*views[i], w[i]).height);
    double inner = height ? *height - padY : tallest;
    for (size_t i = 0; i < views.size(); ++i)
      if (!hasIntrinsic(*views[i], across)) h[i] = inner;
  } else {
    std::optional<double> inner = width ? std::optional<double>(*width - padX) : std::nullopt;
    double widest = 0;
    for (size_t i = 0; i < views.size(); ++i) widest = std::max(widest, measure(*views[i], inner).width);
    double across_ = inner ? *inner : widest;
    for (size_t i = 0; i < views.size(); ++i) {
      w[i] = hasIntrinsic(*views[i], across) ? std::min(measure(*views[i], across_).width, across_) : across_;
      h[i] = measure(*views[i], w[i]).height;
    }
    if (height) distribute(h, views, Axis::vertical, *height - padY - gaps);
  }

  Size total;
  if (horizontal) {
    for (double x : w) total.width += x;
    for (double y : h) total.height = std::max(total.height, y);
    total.width += gaps;
  } else {
    for (double x : w) total.width = std::max(total.width, x);
    for (double y : h) total.height += y;
    total.height += gaps;
  }
  Size size{width ? *width : total.width + padX, height ? *height : total.height + padY};
  if (used) *used = size;

  std::vector<Placed> placed;
  double x = insets_.left, top = size.height - insets_.top;
  const double innerH = size.height - padY;
  for (size_t i = 0; i < views.size(); ++i) {
    Rect r;
    if (horizontal) {
      double y = alignment_ == StackViewAlignment::centerY ? insets_.bottom + (innerH - h[i]) / 2 : top - h[i];
      r = {x, y, w[i], h[i]};
      x += w[i] + spacing_;
    } else {
      r = {insets_.left, top - h[i], w[i], h[i]};
      top -= h[i] + spacing_;
    }
    placed.push_back({views[i], r});
  }
  return placed;
}

Size StackView::fittingSizeForWidth(std::optional<double> width) const {
  Size used;
  arrange(width, std::nullopt, &used);
  return used;
}

void StackView::layout() {
  for (auto& p : arrange(frame().width(), frame().height(), nullptr)) p.view->setFrame(p.frame);
}

std::string StackView::dumpAttributes() const {
  return orientation_ == UserInterfaceLayoutOrientation::horizontal ? " horizontal" : " vertical";
}

}  // namespace platform
