// The built-in images, drawn as paths so that they are sharp at any size and scale.
#include <cmath>
#include <functional>
#include <map>

#include "platform/ui/BezierPath.hpp"
#include "platform/ui/GraphicsContext.hpp"
#include "platform/ui/Image.hpp"

namespace platform {

namespace {

using Painter = std::function<void(GraphicsContext&, const Rect&)>;

void strokeCross(GraphicsContext& c, const Rect& r, double inset, double width) {
  BezierPath x;
  x.moveTo({r.minX() + inset, r.minY() + inset});
  x.lineTo({r.maxX() - inset, r.maxY() - inset});
  x.moveTo({r.minX() + inset, r.maxY() - inset});
  x.lineTo({r.maxX() - inset, r.minY() + inset});
  x.setLineWidth(width);
  x.setLineCapStyle(LineCapStyle::round);
  x.stroke(c);
}

void strokePlus(GraphicsContext& c, const Rect& r, double inset, double width) {
  BezierPath p;
  p.moveTo({r.midX(), r.minY() + inset});
  p.lineTo({r.midX(), r.maxY() - inset});
  p.moveTo({r.minX() + inset, r.midY()});
  p.lineTo({r.maxX() - inset, r.midY()});
  p.setLineWidth(width);
  p.setLineCapStyle(LineCapStyle::round);
  p.stroke(c);
}

const std::map<std::string, Painter>& symbols() {
  static const std::map<std::string, Painter> table = {
      {"gear",
       [](GraphicsContext& c, const Rect& r) {
         Point m{r.midX(), r.midY()};
         double outer = std::min(r.width(), r.height()) / 2 - 0.5, inner = outer * 0.72;
         BezierPath teeth;
         for (int i = 0; i < 8; ++i) {
           double a = i * M_PI / 4;
           teeth.moveTo({m.x + std::cos(a) * inner, m.y + std::sin(a) * inner});
           teeth.lineTo({m.x + std::cos(a) * outer, m.y + std::sin(a) * outer});
         }
         teeth.setLineWidth(outer * 0.36);
         teeth.stroke(c);
         BezierPath ring = BezierPath::oval({m.x - inner, m.y - inner, 2 * inner, 2 * inner});
         ring.setLineWidth(outer * 0.3);
         ring.stroke(c);
       }},
      {"info.circle",
       [](GraphicsContext& c, const Rect& r) {
         double d = std::min(r.width(), r.height()) - 1.5;
         Rect circle{r.midX() - d / 2, r.midY() - d / 2, d, d};
         BezierPath ring = BezierPath::oval(circle);
         ring.setLineWidth(1.4);
         ring.stroke(c);
         BezierPath stem;
         double top = c.isFlipped() ? circle.minY() + d * 0.42 : circle.maxY() - d * 0.42;
         double bottom = c.isFlipped() ? circle.maxY() - d * 0.22 : circle.minY() + d * 0.22;
         stem.moveTo({circle.midX(), top});
         stem.lineTo({circle.midX(), bottom});
         stem.setLineWidth(1.6);
         stem.setLineCapStyle(LineCapStyle::round);
         stem.stroke(c);
         double dotY = c.isFlipped() ? circle.minY() + d * 0.27 : circle.maxY() - d * 0.27;
         BezierPath::oval({circle.midX() - 1, dotY - 1, 2, 2}).fill(c);
       }},
      {"globe",
       [](GraphicsContext& c, const Rect& r) {
         double d = std::min(r.width(), r.height()) - 1.5;
         Rect circle{r.midX() - d / 2, r.midY() - d / 2, d, d};
         const double w = std::max(1.0, d / 16);
         for (const Rect& o : {circle, circle.insetBy(d * 0.25, 0)}) {
           BezierPath ring = BezierPath::oval(o);
           ring.setLineWidth(w);
           ring.stroke(c);
         }
         BezierPath lines;
         lines.moveTo({circle.midX(), circle.minY()});
         lines.lineTo({circle.midX(), circle.maxY()});
         for (double f : {0.25, 0.5, 0.75}) {
           const double y = circle.minY() + d * f, half = std::sqrt(0.25 - (f - 0.5) * (f - 0.5)) * d;
           lines.moveTo({circle.midX() - half, y});
           lines.lineTo({circle.midX() + half, y});
         }
         lines.setLineWidth(w);
         lines.stroke(c);
       }},
      {"slider.horizontal.3",
       [](GraphicsContext& c, const Rect& r) {
         const double w = std::max(1.0, r.height() / 14);
         const double knobs[] = {0.3, 0.7, 0.45};
         for (int i = 0; i < 3; ++i) {
           const double y = r.minY() + r.height() * (0.22 + 0.28 * i);
           BezierPath line;
           line.moveTo({r.minX() + 1, y});
           line.lineTo({r.maxX() - 1, y});
           line.setLineWidth(w);
           line.setLineCapStyle(LineCapStyle::round);
           line.stroke(c);
           const double k = r.height() * 0.2, x = r.minX() + r.width() * knobs[i];
           BezierPath::oval({x - k / 2, y - k / 2, k, k}).fill(c);
         }
       }},
      {"macwindow",
       [](GraphicsContext& c, const Rect& r) {
         Rect w = r.insetBy(0.75, r.height() * 0.12);
         BezierPath frame = BezierPath::roundedRect(w, 2, 2);
         frame.setLineWidth(1.4);
         frame.stroke(c);
         double barY = c.isFlipped() ? w.minY() + w.height() * 0.3 : w.maxY() - w.height() * 0.3;
         BezierPath bar;
         bar.moveTo({w.minX(), barY});
         bar.lineTo({w.maxX(), barY});
         bar.setLineWidth(1.2);
         bar.stroke(c);
       }},
      {"xmark.rectangle",
       [](GraphicsContext& c, const Rect& r) {
         Rect w = r.insetBy(0.75, r.height() * 0.12);
         BezierPath frame = BezierPath::roundedRect(w, 2, 2);
         frame.setLineWidth(1.4);
         frame.stroke(c);
         double s = w.height() * 0.45;
         strokeCross(c, {w.midX() - s / 2, w.midY() - s / 2, s, s}, 0, 1.4);
       }},
  };
  return table;
}

}  // namespace

std::shared_ptr<Image> Image::systemImageNamed(const std::string& name) {
  std::shared_ptr<Image> image;
  if (name == "NSStopProgressTemplate") {
    image = withSize({14, 14}, false, [](GraphicsContext& c, const Rect& r) {
      c.setStrokeColor(Color::blackColor());
      strokeCross(c, r, r.width() * 0.2, std::max(1.0, r.width() / 9));
      return true;
    });
    image->setTemplate(true);
  } else if (name == "NSAddTemplate") {
    image = withSize({14, 14}, false, [](GraphicsContext& c, const Rect& r) {
      c.setStrokeColor(Color::blackColor());
      strokePlus(c, r, r.width() * 0.15, std::max(1.0, r.width() / 8));
      return true;
    });
    image->setTemplate(true);
  } else if (name == "NSActionTemplate") {
    // The gear of action menus.
    image = withSize({14, 14}, false, [](GraphicsContext& c, const Rect& r) {
      c.setColor(Color::blackColor());
      double cx = r.midX(), cy = r.midY(), outer = r.width() * 0.48, inner = r.width() * 0.34;
      BezierPath gear;
      const int teeth = 8;
      for (int i = 0; i < teeth * 4; ++i) {
        double angle = (i - 0.5) * M_PI / (teeth * 2);
        double radius = (i / 2) % 2 == 0 ? outer : inner;
        Point p{cx + radius * std::cos(angle), cy + radius * std::sin(angle)};
        i == 0 ? gear.moveTo(p) : gear.lineTo(p);
      }
      gear.closePath();
      gear.fill(c);
      c.setCompositingOperation(CompositingOperation::clear);
      double hole = r.width() * 0.3;
      BezierPath::oval({cx - hole / 2, cy - hole / 2, hole, hole}).fill(c);
      c.setCompositingOperation(CompositingOperation::sourceOver);
      return true;
    });
    image->setTemplate(true);
  } else if (name == "NSNetwork" || name == "NSPreferencesGeneral" || name == "NSAdvanced" || name == "NSInfo") {
    // The settings' toolbar images, drawn as their symbols.
    const char* symbol = name == "NSNetwork"              ? "globe"
                         : name == "NSPreferencesGeneral" ? "gear"
                         : name == "NSAdvanced"           ? "slider.horizontal.3"
                                                          : "info.circle";
    Painter paint = symbols().at(symbol);
    image = withSize({32, 32}, false, [paint](GraphicsContext& c, const Rect& r) {
      c.setColor(Color::blackColor());
      paint(c, r.insetBy(2, 2));
      return true;
    });
    image->setTemplate(true);
  } else if (name == "NSColorPanel") {
    // A colour wheel: six hues round a light centre.
    image = withSize({32, 32}, false, [](GraphicsContext& c, const Rect& r) {
      const Color hues[] = {Color::rgba(1, 0.23, 0.19), Color::rgba(1, 0.8, 0),    Color::rgba(0.2, 0.78, 0.35),
                            Color::rgba(0, 0.78, 0.9),  Color::rgba(0, 0.48, 1),   Color::rgba(0.69, 0.32, 0.87)};
      const Point m{r.midX(), r.midY()};
      const double outer = std::min(r.width(), r.height()) / 2 - 2;
      for (int i = 0; i < 6; ++i) {
        BezierPath slice;
        slice.moveTo(m);
        for (int k = 0; k <= 8; ++k) {
          const double a = (i + k / 8.0) * M_PI / 3;
          slice.lineTo({m.x + std::cos(a) * outer, m.y + std::sin(a) * outer});
        }
        slice.closePath();
        c.setColor(hues[i]);
        slice.fill(c);
      }
      c.setColor(Color::white(1, 0.85));
      BezierPath::oval({m.x - outer * 0.35, m.y - outer * 0.35, outer * 0.7, outer * 0.7}).fill(c);
      return true;
    });
  } else if (name == "NSCaution") {
    image = withSize({32, 32}, false, [](GraphicsContext& c, const Rect& r) {
      Rect t = r.insetBy(r.width() * 0.06, r.height() * 0.1);
      BezierPath triangle;
      triangle.moveTo({t.minX(), t.minY()});
      triangle.lineTo({t.maxX(), t.minY()});
      triangle.lineTo({t.midX(), t.maxY()});
      triangle.closePath();
      triangle.setLineWidth(r.width() / 16);
      triangle.setLineJoinStyle(LineJoinStyle::round);
      c.setColor(Color::rgba(1.0, 0.8, 0.0));
      triangle.fill(c);
      triangle.stroke(c);
      c.setColor(Color::blackColor());
      BezierPath bang;
      bang.moveTo({t.midX(), t.minY() + t.height() * 0.35});
      bang.lineTo({t.midX(), t.minY() + t.height() * 0.72});
      bang.setLineWidth(r.width() / 10);
      bang.setLineCapStyle(LineCapStyle::round);
      bang.stroke(c);
      double d = r.width() / 9;
      BezierPath::oval({t.midX() - d / 2, t.minY() + t.height() * 0.14, d, d}).fill(c);
      return true;
    });
  } else {
    return nullptr;
  }
  image->name_ = name;
  return image;
}

std::shared_ptr<Image> Image::systemSymbolNamed(const std::string& name,
                                                const std::string& accessibilityDescription,
                                                double pointSize) {
  auto it = symbols().find(name);
  if (it == symbols().end()) return nullptr;
  Painter paint = it->second;
  double side = std::round(pointSize * 1.15);
  auto image = withSize({side, side}, false, [paint](GraphicsContext& c, const Rect& r) {
    c.setColor(Color::blackColor());
    paint(c, r);
    return true;
  });
  image->setTemplate(true);
  image->name_ = name;
  image->setAccessibilityDescription(accessibilityDescription);
  return image;
}

}  // namespace platform
