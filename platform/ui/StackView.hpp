// A row or column of arranged views with a spacing between them and insets around them; hidden
// views take no space. Sizes come from the views' intrinsic (or fixed) sizes; when the stack is
// longer or shorter than they need, the priorities decide who gives: spare room goes to a view
// without an intrinsic length first, else to the one that hugs least; missing room is taken
// from the one that resists compression least, then the next. Across the stack, a view keeps
// its own extent, placed by the alignment, except views without an intrinsic extent (plain
// views, nested stacks), which span the stack. Wrapping labels and nested stacks are measured
// at the width they get.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/ui/View.hpp"

namespace platform {

// Raw values as the layout code quotes them.
enum class StackViewAlignment { leading = 5, top = 3, centerY = 10 };
enum class StackViewDistribution { fill = 0 };

class StackView : public View {
 public:
  using View::View;
  static std::shared_ptr<StackView> stackViewWithViews(std::vector<std::shared_ptr<View>> views);

  std::string className() const override { return "StackView"; }

  UserInterfaceLayoutOrientation orientation() const { return orientation_; }
  void setOrientation(UserInterfaceLayoutOrientation o) { orientation_ = o, setNeedsLayout(); }
  StackViewAlignment alignment() const { return alignment_; }
  void setAlignment(StackViewAlignment a) { alignment_ = a, setNeedsLayout(); }
  StackViewDistribution distribution() const { return distribution_; }
  void setDistribution(StackViewDistribution d) { distribution_ = d, setNeedsLayout(); }
  double spacing() const { return spacing_; }
  void setSpacing(double s) { spacing_ = s, setNeedsLayout(); }
  const EdgeInsets& edgeInsets() const { return insets_; }
  void setEdgeInsets(const EdgeInsets& e) { insets_ = e, setNeedsLayout(); }

  // Arranged views are also subviews; removing one keeps it as a subview, as the system does.
  std::vector<std::shared_ptr<View>> arrangedSubviews() const;
  void addArrangedSubview(std::shared_ptr<View> view);
  void insertArrangedSubview(std::shared_ptr<View> view, int index);
  void removeArrangedSubview(const View* view);

  // The size the arranged views need, at a given width when there is one (wrapping text and
  // nested stacks grow taller as they get narrower).
  Size fittingSizeForWidth(std::optional<double> width) const;
  Size fittingSize() const override { return fittingSizeForWidth(std::nullopt); }

  void layout() override;
  std::string dumpAttributes() const override;

 private:
  struct Placed {
    View* view;
    Rect frame;  // in the stack's bounds, y up
  };
  // Places the visible arranged views in a stack of `size`; a missing width or height is
  // taken as what the views need.
  std::vector<Placed> arrange(std::optional<double> width, std::optional<double> height, Size* used) const;

  UserInterfaceLayoutOrientation orientation_ = UserInterfaceLayoutOrientation::horizontal;
  StackViewAlignment alignment_ = StackViewAlignment::centerY;
  StackViewDistribution distribution_ = StackViewDistribution::fill;
  double spacing_ = 8;
  EdgeInsets insets_;
  std::vector<std::weak_ptr<View>> arranged_;
};

}  // namespace platform
