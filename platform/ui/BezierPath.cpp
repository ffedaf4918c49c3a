#include "platform/ui/BezierPath.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "platform/ui/GraphicsContext.hpp"

namespace platform {

namespace {
double radians(double degrees) { return degrees * M_PI / 180.0; }
}

BezierPath BezierPath::rect(const Rect& r) {
  BezierPath p;
  p.appendRect(r);
  return p;
}

BezierPath BezierPath::roundedRect(const Rect& r, double xRadius, double yRadius) {
  BezierPath p;
  p.appendRoundedRect(r, xRadius, yRadius);
  return p;
}

BezierPath BezierPath::oval(const Rect& r) {
  BezierPath p;
  p.appendRoundedRect(r, r.width() / 2, r.height() / 2);
  return p;
}

void BezierPath::moveTo(Point p) {
  elements_.push_back({Kind::move, p, {}, {}});
  current_ = p;
}

void BezierPath::lineTo(Point p) {
  elements_.push_back({Kind::line, p, {}, {}});
  current_ = p;
}

void BezierPath::curveTo(Point end, Point c1, Point c2) {
  elements_.push_back({Kind::curve, end, c1, c2});
  current_ = end;
}

void BezierPath::appendArc(Point center, double radius, double start, double end, bool clockwise) {
  Element e{Kind::arc, center, {}, {}};
  e.radius = radius;
  e.start = start;
  e.end = end;
  e.clockwise = clockwise;
  elements_.push_back(e);
  current_ = {center.x + radius * std::cos(radians(end)), center.y + radius * std::sin(radians(end))};
}

void BezierPath::appendRect(const Rect& r) {
  moveTo(r.origin);
  lineTo({r.maxX(), r.minY()});
  lineTo({r.maxX(), r.maxY()});
  lineTo({r.minX(), r.maxY()});
  closePath();
}

void BezierPath::appendRoundedRect(const Rect& r, double rx, double ry) {
  rx = std::clamp(rx, 0.0, r.width() / 2);
  ry = std::clamp(ry, 0.0, r.height() / 2);
  if (rx <= 0 || ry <= 0) {
    appendRect(r);
    return;
  }
  // Quarter ellipses by cubic curves (kappa), corner by corner from the min-y edge.
  const double k = 0.5522847498;
  const double kx = rx * k, ky = ry * k;
  elements_.reserve(elements_.size() + 10);  // made for every rounded view's clip on every draw
  moveTo({r.minX() + rx, r.minY()});
  lineTo({r.maxX() - rx, r.minY()});
  curveTo({r.maxX(), r.minY() + ry}, {r.maxX() - rx + kx, r.minY()}, {r.maxX(), r.minY() + ry - ky});
  lineTo({r.maxX(), r.maxY() - ry});
  curveTo({r.maxX() - rx, r.maxY()}, {r.maxX(), r.maxY() - ry + ky}, {r.maxX() - rx + kx, r.maxY()});
  lineTo({r.minX() + rx, r.maxY()});
  curveTo({r.minX(), r.maxY() - ry}, {r.minX() + rx - kx, r.maxY()}, {r.minX(), r.maxY() - ry + ky});
  lineTo({r.minX(), r.minY() + ry});
  curveTo({r.minX() + rx, r.minY()}, {r.minX(), r.minY() + ry - ky}, {r.minX() + rx - kx, r.minY()});
  closePath();
}

void BezierPath::closePath() { elements_.push_back({Kind::close, {}, {}, {}}); }

void BezierPath::apply(GraphicsContext& context) const {
  cairo_t* cr = context.cairo();
  cairo_new_path(cr);
  for (const auto& e : elements_) {
    switch (e.kind) {
      case Kind::move: cairo_move_to(cr, e.p.x, e.p.y); break;
      case Kind::line: cairo_line_to(cr, e.p.x, e.p.y); break;
      case Kind::curve: cairo_curve_to(cr, e.c1.x, e.c1.y, e.c2.x, e.c2.y, e.p.x, e.p.y); break;
      case Kind::arc:
        // Increasing angles in user space are counter-clockwise when y runs up.
        if (e.clockwise)
          cairo_arc_negative(cr, e.p.x, e.p.y, e.radius, radians(e.start), radians(e.end));
        else
          cairo_arc(cr, e.p.x, e.p.y, e.radius, radians(e.start), radians(e.end));
        break;
      case Kind::close: cairo_close_path(cr); break;
    }
  }
}

void BezierPath::fill(GraphicsContext& context) const {
  // A clear colour composited over changes no pixel (a view's clear background).
  if (cairo_get_operator(context.cairo()) == CAIRO_OPERATOR_OVER && context.fillColor().resolved(context.appearance()).alpha == 0)
    return;
  context.prepareToDraw();  // before the path: painting it clears the path
  apply(context);
  context.setSource(context.fillColor());
  cairo_fill(context.cairo());
}

void BezierPath::stroke(GraphicsContext& context) const {
  context.prepareToDraw();
  cairo_t* cr = context.cairo();
  apply(context);
  cairo_set_line_width(cr, lineWidth_);
  static const cairo_line_cap_t caps[] = {CAIRO_LINE_CAP_BUTT, CAIRO_LINE_CAP_ROUND, CAIRO_LINE_CAP_SQUARE};
  static const cairo_line_join_t joins[] = {CAIRO_LINE_JOIN_MITER, CAIRO_LINE_JOIN_ROUND, CAIRO_LINE_JOIN_BEVEL};
  cairo_set_line_cap(cr, caps[static_cast<int>(cap_)]);
  cairo_set_line_join(cr, joins[static_cast<int>(join_)]);
  context.setSource(context.strokeColor());
  cairo_stroke(cr);
}

void BezierPath::addClip(GraphicsContext& context) const {
  apply(context);
  context.clipToCurrentPath();
}

}  // namespace platform
