// A vector path in the current user space, filled, stroked or used as a clip through a
// GraphicsContext. Angles are in degrees, counter-clockwise in a y-up space.
#pragma once

#include <vector>

#include "platform/ui/Geometry.hpp"

namespace platform {

class GraphicsContext;

enum class LineCapStyle { butt, round, square };
enum class LineJoinStyle { miter, round, bevel };

class BezierPath {
 public:
  BezierPath() = default;
  static BezierPath rect(const Rect& r);
  static BezierPath roundedRect(const Rect& r, double xRadius, double yRadius);
  static BezierPath oval(const Rect& r);

  void moveTo(Point p);
  void lineTo(Point p);
  void curveTo(Point end, Point control1, Point control2);
  void appendArc(Point center, double radius, double startAngle, double endAngle,
                 bool clockwise = false);
  void appendRect(const Rect& r);
  void appendRoundedRect(const Rect& r, double xRadius, double yRadius);
  void closePath();

  double lineWidth() const { return lineWidth_; }
  void setLineWidth(double w) { lineWidth_ = w; }
  LineCapStyle lineCapStyle() const { return cap_; }
  void setLineCapStyle(LineCapStyle c) { cap_ = c; }
  LineJoinStyle lineJoinStyle() const { return join_; }
  void setLineJoinStyle(LineJoinStyle j) { join_ = j; }

  bool isEmpty() const { return elements_.empty(); }
  Point currentPoint() const { return current_; }

  void fill(GraphicsContext& context) const;
  void stroke(GraphicsContext& context) const;
  void addClip(GraphicsContext& context) const;

  // Replays the path into the context's cairo state (no painting).
  void apply(GraphicsContext& context) const;

 private:
  enum class Kind { move, line, curve, arc, close };
  struct Element {
    Kind kind;
    Point p, c1, c2;
    double radius = 0, start = 0, end = 0;
    bool clockwise = false;
  };
  std::vector<Element> elements_;
  Point current_;
  double lineWidth_ = 1.0;
  LineCapStyle cap_ = LineCapStyle::butt;
  LineJoinStyle join_ = LineJoinStyle::miter;
};

}  // namespace platform
