// A scroll view: a clip view that shows part of one document view, scrolled by moving the clip
// view's bounds origin. Scrollers are overlays and take no room.
#pragma once

#include <memory>

#include "platform/ui/View.hpp"

namespace platform {

class ClipView : public View {
 public:
  using View::View;
  std::string className() const override { return "ClipView"; }
  // Takes the document's orientation, so scrolling to 0 shows the document's origin edge.
  bool isFlipped() const override;

  View* documentView() const;
  void setDocumentView(std::shared_ptr<View> view);
  // The bounds origin clamped to what the document allows.
  Point constrainBoundsOrigin(Point proposed) const;
  void scrollToPoint(Point p);
  Rect documentVisibleRect() const;
};

enum class BorderType { noBorder = 0, lineBorder = 1, bezelBorder = 2, grooveBorder = 3 };
enum class ScrollElasticity { automatic = 0, none = 1, allowed = 2 };

class ScrollView : public View {
 public:
  explicit ScrollView(Rect frame = {});
  std::string className() const override { return "ScrollView"; }

  const std::shared_ptr<ClipView>& contentView() const { return clip_; }
  View* documentView() const { return clip_->documentView(); }
  void setDocumentView(std::shared_ptr<View> view) { clip_->setDocumentView(std::move(view)); }
  Rect documentVisibleRect() const { return clip_->documentVisibleRect(); }
  Size contentSize() const { return clip_->frame().size; }

  bool hasVerticalScroller() const { return hasVertical_; }
  void setHasVerticalScroller(bool h) { hasVertical_ = h; }
  bool hasHorizontalScroller() const { return hasHorizontal_; }
  void setHasHorizontalScroller(bool h) { hasHorizontal_ = h; }
  bool autohidesScrollers() const { return autohides_; }
  void setAutohidesScrollers(bool a) { autohides_ = a; }
  BorderType borderType() const { return border_; }
  void setBorderType(BorderType b);
  bool drawsBackground() const { return drawsBackground_; }
  void setDrawsBackground(bool d) { drawsBackground_ = d, setNeedsDisplay(); }
  const Color& backgroundColor() const { return background_; }
  void setBackgroundColor(const Color& c) { background_ = c, setNeedsDisplay(); }
  ScrollElasticity verticalScrollElasticity() const { return verticalElasticity_; }
  void setVerticalScrollElasticity(ScrollElasticity e) { verticalElasticity_ = e; }
  ScrollElasticity horizontalScrollElasticity() const { return horizontalElasticity_; }
  void setHorizontalScrollElasticity(ScrollElasticity e) { horizontalElasticity_ = e; }
  double verticalLineScroll() const { return lineScroll_; }
  void setVerticalLineScroll(double l) { lineScroll_ = l; }

  // Lays the clip view out inside the border.
  void tile();
  void scrollToTop();
  void scrollToEnd();

  void scrollWheel(const Event& e) override;
  void draw(GraphicsContext& context, const Rect& dirtyRect) override;
  std::string dumpAttributes() const override;

 private:
  std::shared_ptr<ClipView> clip_;
  bool hasVertical_ = false;
  bool hasHorizontal_ = false;
  bool autohides_ = true;
  BorderType border_ = BorderType::noBorder;
  bool drawsBackground_ = true;
  Color background_ = Color::controlBackgroundColor();
  ScrollElasticity verticalElasticity_ = ScrollElasticity::automatic;
  ScrollElasticity horizontalElasticity_ = ScrollElasticity::automatic;
  double lineScroll_ = 10;
};

// The scroll view whose clip view holds `view`, if any.
ScrollView* enclosingScrollView(const View& view);

}  // namespace platform
