// The drawing state a view draws into: a cairo context plus the fill and stroke colours,
// compositing operation and appearance, saved and restored together.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/ui/AttributedString.hpp"
#include "platform/ui/Color.hpp"
#include "platform/ui/Geometry.hpp"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace platform {

namespace detail {
struct KeptFill;
}

class Image;
class BezierPath;
class GraphicsContext;

enum class CompositingOperation { sourceOver, destinationIn, copy, clear };

struct Shadow {
  Size offset;  // in the user space's axes
  double blurRadius = 0;
  Color color = Color::blackColor().withAlphaComponent(1.0 / 3.0);
};

class Gradient {
 public:
  Gradient(Color start, Color end);
  Gradient(std::vector<Color> colors, std::vector<double> locations);
  // Angle in degrees: 0 runs from the rectangle's min-x edge to its max-x edge, 90 along +y.
  void draw(GraphicsContext& context, const Rect& rect, double angle) const;
  void draw(GraphicsContext& context, const BezierPath& path, double angle) const;

 private:
  std::vector<Color> colors_;
  std::vector<double> locations_;
};

class GraphicsContext {
 public:
  GraphicsContext(cairo_t* cr, Appearance appearance);
  GraphicsContext(const GraphicsContext&) = delete;
  GraphicsContext& operator=(const GraphicsContext&) = delete;

  // Drawing into it directly: call prepareToDraw() first.
  cairo_t* cairo() const { return cr_; }

  // Told by a host before a draw: every pixel the host's clip lets through is still to be painted
  // `background` (SOURCE) before anything else, the target's pixels being undefined until then.
  // The first drawing paints it, except that a first solid fill of whole pixels over a clear
  // background (a panel's open middle) fills its box itself and the background then goes only
  // around it: one pass over those pixels instead of two. Only with the drawing caches on (off,
  // it is painted at once) and where the host's clip is known.
  void setPendingBackground(const RGBA& background);
  // Paints the background still pending, if any: before anything draws or reads pixels.
  void prepareToDraw();
  bool backgroundPending() const { return pending_.has_value(); }
  const Appearance& appearance() const { return state_.back().appearance; }
  void setAppearance(const Appearance& a) { state_.back().appearance = a; }
  // Whether the current user space runs y downwards.
  bool isFlipped() const;
  // Device pixels per point along x (1 or 2 on our hosts).
  double deviceScale() const;

  void saveGState();
  void restoreGState();
  void translate(double dx, double dy);
  void scale(double sx, double sy);

  void setFillColor(const Color& c) { state_.back().fill = c; }
  void setStrokeColor(const Color& c) { state_.back().stroke = c; }
  void setColor(const Color& c) { setFillColor(c), setStrokeColor(c); }
  const Color& fillColor() const { return state_.back().fill; }
  const Color& strokeColor() const { return state_.back().stroke; }
  void setCompositingOperation(CompositingOperation op);
  CompositingOperation compositingOperation() const { return state_.back().operation; }

  void fillRect(const Rect& r);  // with the fill colour
  void fillRect(const Rect& r, const Color& c);
  // The same, keeping the pixels of a large fill's bands drawn through rounded clips in `kept`
  // (the filling view's), to put back when drawn again unchanged over the same pixels.
  void fillRect(const Rect& r, const Color& c, detail::KeptFill* kept);
  void clipToRect(const Rect& r);
  // The smallest rectangle of the current user space that holds all the clip lets through.
  Rect clipBoundingBox() const;

  // Draws the image (at its best representation for the device scale) into `dest`, upright in
  // either kind of user space. A template image, or any image with a tint, is drawn as a mask of
  // the tint (labelColor when none is given).
  void drawImage(const Image& image, const Rect& dest, double fraction = 1.0,
                 CompositingOperation op = CompositingOperation::sourceOver,
                 const Color* tint = nullptr);

  void drawText(const AttributedString& text, const Rect& rect, const ParagraphStyle& style);

  // Draws what `body` draws, composited at `alpha` as one layer.
  void drawTransparencyLayer(double alpha, const std::function<void()>& body);
  // Draws what `body` draws with a blurred shadow under it.
  void drawWithShadow(const Shadow& shadow, const std::function<void()>& body);

  // Colour resolved against the current appearance, applied as the cairo source.
  void setSource(const Color& c);

  // Clips to the cairo context's current path (BezierPath::addClip and clipToRect come here) and
  // notes the clip with the state, so that a view that keeps its pixels can tell one clip from
  // another.
  void clipToCurrentPath();
  // Clips to a rounded rectangle (BezierPath::roundedRect's path) and notes where, in the
  // surface's pixels, it lets everything through.
  void clipToRoundedRect(const Rect& r, double radius);
  // The same in two steps, so that a view can tell the clip before it is made (and not make it
  // when its kept pixels go back): the note the clip would add to the current state's, then the
  // clip itself, in the same state.
  struct ClipNote;
  using ClipNotes = std::shared_ptr<const ClipNote>;
  ClipNotes roundedClipNote(const Rect& r, double radius) const;
  void clipTo(ClipNotes rounded);
  // The surface's pixels such a rectangle covers, when its edges lie on whole pixels; none
  // otherwise or when the note was not made for the current state.
  struct PixelBox {
    int x = 0, y = 0, width = 0, height = 0;
  };
  std::optional<PixelBox> wholePixels(const ClipNotes& rounded) const;
  // After a clip to a rectangle with rounded corners, before drawing in it: drops the clips that
  // let everything through over all of its pixels, as a rounded panel's clip does over a row well
  // inside it. What is drawn within it is the same, and not composited through the panel's
  // corners again. Only where the clip is fully known and the drawing caches are on (off, drawing
  // takes no shortcut).
  void narrowClipToLast();
  // Draws what `body` draws, which lies within `outer` and leaves `inner` untouched (a frame's
  // stroke), only over the bands between them: through a clip over all of `outer` cairo would
  // composite every pixel of it. Each band's pixels are drawn once, as without the bands. Only
  // where the user space sits square on the surface and the drawing caches are on. `body` is
  // told which band it draws in (0 to 3, the same band in the same place each time), -1 when it
  // draws once over everything.
  void drawBetween(const Rect& outer, const Rect& inner, const std::function<void(int band)>& body);
  const ClipNotes& clipNotes() const { return state_.back().clips; }
  // Whether every clip of the current state is noted: the host's clip was a list of rectangles
  // and the context draws into the surface it was made for.
  bool clipIsKnown() const;
  // The same clips, made the same way in the same place.
  static bool sameClips(const ClipNotes& a, const ClipNotes& b);

 private:
  // The chain's clips (the host's first) made again without those `dropped` tells.
  void remakeClips(const std::vector<const ClipNote*>& chain, const std::function<bool(const ClipNote&)>& dropped);
  void drawInBands(const PixelBox& outer, const PixelBox& inner, const std::function<void(int band)>& body);
  // A large fill under rounded clips, with the source set: where every one of them lets
  // everything through it is filled without them (a solid fill of whole pixels, pixman's fast
  // path), the bands around that through them. False when it does not apply.
  bool fillOpenly(const Rect& r, detail::KeptFill* kept);
  struct State {
    Color fill = Color::blackColor();
    Color stroke = Color::blackColor();
    CompositingOperation operation = CompositingOperation::sourceOver;
    Appearance appearance;
    std::shared_ptr<const ClipNote> clips;
  };
  // The box a first fill painted of a pending background; the background goes around it.
  bool fillsPendingBackground(const PixelBox& box);
  bool clearsWholeTarget() const;
  const ClipNote* hostClip() const;  // the first of the chain
  cairo_t* cr_;
  cairo_surface_t* target_;
  std::vector<State> state_;
  std::optional<RGBA> pending_;
  std::optional<PixelBox> pendingFilled_;
};

}  // namespace platform
