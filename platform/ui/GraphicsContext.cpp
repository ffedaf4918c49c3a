#include "platform/ui/GraphicsContext.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "platform/ui/BezierPath.hpp"
#include "platform/ui/DrawingCaches.hpp"
#include "platform/ui/Image.hpp"
#include "platform/ui/TextLayout.hpp"
#include "platform/ui/ViewSnapshot.hpp"

namespace platform {

namespace {

cairo_operator_t cairoOperator(CompositingOperation op) {
  switch (op) {
    case CompositingOperation::sourceOver: return CAIRO_OPERATOR_OVER;
    case CompositingOperation::destinationIn: return CAIRO_OPERATOR_DEST_IN;
    case CompositingOperation::copy: return CAIRO_OPERATOR_SOURCE;
    case CompositingOperation::clear: return CAIRO_OPERATOR_CLEAR;
  }
  return CAIRO_OPERATOR_OVER;
}

// Three box passes approximate a Gaussian; radius in pixels. Works on an A8 surface in place.
void blurAlpha(cairo_surface_t* surface, int radius) {
  if (radius <= 0) return;
  cairo_surface_flush(surface);
  int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
  int stride = cairo_image_surface_get_stride(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  std::vector<unsigned char> tmp(static_cast<size_t>(std::max(w, h)));
  int r = std::max(1, radius / 2);
  for (int pass = 0; pass < 3; ++pass) {
    for (int y = 0; y < h; ++y) {
      unsigned char* row = data + y * stride;
      int sum = 0;
      for (int x = -r; x <= r; ++x) sum += (x >= 0 && x < w) ? row[x] : 0;
      for (int x = 0; x < w; ++x) {
        tmp[x] = static_cast<unsigned char>(sum / (2 * r + 1));
        int out = x - r, in = x + r + 1;
        if (out >= 0) sum -= row[out];
        if (in < w) sum += row[in];
      }
      std::copy(tmp.begin(), tmp.begin() + w, row);
    }
    for (int x = 0; x < w; ++x) {
      int sum = 0;
      for (int y = -r; y <= r; ++y) sum += (y >= 0 && y < h) ? data[y * stride + x] : 0;
      for (int y = 0; y < h; ++y) {
        tmp[y] = static_cast<unsigned char>(sum / (2 * r + 1));
        int out = y - r, in = y + r + 1;
        if (out >= 0) sum -= data[out * stride + x];
        if (in < h) sum += data[in * stride + x];
      }
      for (int y = 0; y < h; ++y) data[y * stride + x] = tmp[y];
    }
  }
  cairo_surface_mark_dirty(surface);
}

}  // namespace

// One clip in a state's chain, the host's own clip first.
struct GraphicsContext::ClipNote {
  cairo_matrix_t matrix{};
  std::vector<cairo_path_data_t> path;  // in user space
  // A rounded rectangle's clip is told by its rectangle and radius, its path not copied out: a
  // view clips to one on every draw.
  struct Rounded {
    Rect rect;
    double radius = 0;
    bool operator==(const Rounded&) const = default;
  };
  std::optional<Rounded> rounded;
  cairo_fill_rule_t rule = CAIRO_FILL_RULE_WINDING;
  cairo_antialias_t antialias = CAIRO_ANTIALIAS_DEFAULT;
  std::vector<cairo_rectangle_t> hostRectangles;  // of the first note only
  // Whole-pixel boxes of the surface where the clip lets everything through (rounded rectangles').
  std::vector<GraphicsContext::PixelBox> open;
  std::optional<GraphicsContext::PixelBox> touched;  // every pixel a curved clip lets anything through
  bool known = true;
  std::shared_ptr<const ClipNote> parent;

  bool operator==(const ClipNote& o) const {
    auto sameMatrix = [](const cairo_matrix_t& a, const cairo_matrix_t& b) {
      return a.xx == b.xx && a.yx == b.yx && a.xy == b.xy && a.yy == b.yy && a.x0 == b.x0 && a.y0 == b.y0;
    };
    auto sameRects = [](const std::vector<cairo_rectangle_t>& a, const std::vector<cairo_rectangle_t>& b) {
      return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
               return x.x == y.x && x.y == y.y && x.width == y.width && x.height == y.height;
             });
    };
    return known == o.known && rule == o.rule && antialias == o.antialias && sameMatrix(matrix, o.matrix) &&
           rounded == o.rounded && (rounded || samePath(path, o.path)) && sameRects(hostRectangles, o.hostRectangles);
  }

  // Element by element: a header fills only part of its union.
  static bool samePath(const std::vector<cairo_path_data_t>& a, const std::vector<cairo_path_data_t>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i += static_cast<size_t>(a[i].header.length)) {
      if (a[i].header.type != b[i].header.type || a[i].header.length != b[i].header.length ||
          a[i].header.length < 1 || i + a[i].header.length > a.size())
        return false;
      for (int k = 1; k < a[i].header.length; ++k)
        if (a[i + k].point.x != b[i + k].point.x || a[i + k].point.y != b[i + k].point.y) return false;
    }
    return true;
  }
};

GraphicsContext::GraphicsContext(cairo_t* cr, Appearance appearance) : cr_(cr), target_(cairo_get_target(cr)) {
  State s;
  s.appearance = appearance;
  auto host = std::make_shared<ClipNote>();
  cairo_get_matrix(cr, &host->matrix);
  cairo_rectangle_list_t* list = cairo_copy_clip_rectangle_list(cr);
  host->known = list->status == CAIRO_STATUS_SUCCESS;
  if (host->known) host->hostRectangles.assign(list->rectangles, list->rectangles + list->num_rectangles);
  cairo_rectangle_list_destroy(list);
  s.clips = std::move(host);
  state_.push_back(s);
}

void GraphicsContext::clipToCurrentPath() {
  auto note = std::make_shared<ClipNote>();
  cairo_get_matrix(cr_, &note->matrix);
  note->rule = cairo_get_fill_rule(cr_);
  note->antialias = cairo_get_antialias(cr_);
  cairo_path_t* path = cairo_copy_path(cr_);
  if (path->status == CAIRO_STATUS_SUCCESS) note->path.assign(path->data, path->data + path->num_data);
  else note->known = false;
  cairo_path_destroy(path);
  note->parent = state_.back().clips;
  state_.back().clips = std::move(note);
  cairo_clip(cr_);
}

void GraphicsContext::setPendingBackground(const RGBA& background) {
  pendingFilled_.reset();
  if (detail::drawingCachesEnabled() && clipIsKnown()) {
    pending_ = background;
    return;
  }
  // Painted now, through the host's clip as it stands.
  pending_.reset();
  cairo_save(cr_);
  cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr_, background.red, background.green, background.blue, background.alpha);
  cairo_paint(cr_);
  cairo_restore(cr_);
}

void GraphicsContext::prepareToDraw() {
  if (!pending_) return;
  const RGBA bg = *pending_;
  pending_.reset();
  if (bg.alpha == 0 && clearsWholeTarget()) {
    if (!pendingFilled_) {
      // Cleared whole by cairo, which then knows it clear and composites the first drawing over
      // it as its source.
      cairo_save(cr_);
      cairo_reset_clip(cr_);
      cairo_set_operator(cr_, CAIRO_OPERATOR_CLEAR);
      cairo_paint(cr_);
      cairo_restore(cr_);
      return;
    }
    // Clear is zero bytes: the rows, or the parts of rows, around what is filled.
    cairo_surface_flush(target_);
    unsigned char* data = cairo_image_surface_get_data(target_);
    const int stride = cairo_image_surface_get_stride(target_), h = cairo_image_surface_get_height(target_);
    const int w = cairo_image_surface_get_width(target_);
    // The box within the surface: a fill may reach past it.
    const PixelBox& box = *pendingFilled_;
    const int left = std::clamp(box.x, 0, w), right = std::clamp(box.x + box.width, left, w);
    const int top = std::clamp(box.y, 0, h), bottom = std::clamp(box.y + box.height, top, h);
    for (int y = 0; y < h; ++y) {
      unsigned char* line = data + static_cast<size_t>(y) * stride;
      if (y < top || y >= bottom) {
        std::memset(line, 0, static_cast<size_t>(w) * 4);
      } else {
        std::memset(line, 0, static_cast<size_t>(left) * 4);
        std::memset(line + static_cast<size_t>(right) * 4, 0, static_cast<size_t>(w - right) * 4);
      }
    }
    cairo_surface_mark_dirty(target_);
    pendingFilled_.reset();
    return;
  }
  // Over everything the host's clip lets through, whatever the clips made since.
  const ClipNote* host = hostClip();
  cairo_save(cr_);
  cairo_reset_clip(cr_);
  if (host) {
    cairo_set_matrix(cr_, &host->matrix);
    cairo_new_path(cr_);
    for (const auto& rect : host->hostRectangles) cairo_rectangle(cr_, rect.x, rect.y, rect.width, rect.height);
    cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
    cairo_clip(cr_);
  }
  cairo_identity_matrix(cr_);
  if (pendingFilled_) {
    // Around the box already filled: the surface's extents and the box, even-odd.
    double x1, y1, x2, y2;
    cairo_clip_extents(cr_, &x1, &y1, &x2, &y2);
    cairo_new_path(cr_);
    cairo_rectangle(cr_, x1, y1, x2 - x1, y2 - y1);
    cairo_rectangle(cr_, pendingFilled_->x, pendingFilled_->y, pendingFilled_->width, pendingFilled_->height);
    cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_EVEN_ODD);
    cairo_clip(cr_);
  }
  cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr_, bg.red, bg.green, bg.blue, bg.alpha);
  cairo_paint(cr_);
  cairo_restore(cr_);
  pendingFilled_.reset();
}

namespace {

// The surface pixels a user-space rectangle touches (outward) or wholly covers (inward), when
// the user space sits square on the surface (no rotation or shear); none otherwise.
std::optional<GraphicsContext::PixelBox> deviceBox(cairo_t* cr, const Rect& r, bool outward) {
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  if (m.xy != 0 || m.yx != 0) return std::nullopt;
  double x1 = r.minX(), y1 = r.minY(), x2 = r.maxX(), y2 = r.maxY();
  cairo_user_to_device(cr, &x1, &y1);
  cairo_user_to_device(cr, &x2, &y2);
  if (x1 > x2) std::swap(x1, x2);
  if (y1 > y2) std::swap(y1, y2);
  const double left = outward ? std::floor(x1) : std::ceil(x1), top = outward ? std::floor(y1) : std::ceil(y1);
  const double right = outward ? std::ceil(x2) : std::floor(x2), bottom = outward ? std::ceil(y2) : std::floor(y2);
  constexpr double limit = 1 << 24;
  if (!(right > left && bottom > top) || left < -limit || top < -limit || right > limit || bottom > limit)
    return std::nullopt;
  return GraphicsContext::PixelBox{static_cast<int>(left), static_cast<int>(top),
                                   static_cast<int>(right - left), static_cast<int>(bottom - top)};
}

bool contains(const GraphicsContext::PixelBox& outer, const GraphicsContext::PixelBox& inner) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

}  // namespace

const GraphicsContext::ClipNote* GraphicsContext::hostClip() const {
  const ClipNote* host = state_.back().clips.get();
  while (host && host->parent) host = host->parent.get();
  return host;
}

bool GraphicsContext::clearsWholeTarget() const {
  // An image surface the host did not clip, drawn in its own pixels (a host's bitmap).
  if (cairo_surface_get_type(target_) != CAIRO_SURFACE_TYPE_IMAGE ||
      cairo_image_surface_get_format(target_) != CAIRO_FORMAT_ARGB32 || !cairo_image_surface_get_data(target_))
    return false;
  double ox = 0, oy = 0, sx = 1, sy = 1;
  cairo_surface_get_device_offset(target_, &ox, &oy);
  cairo_surface_get_device_scale(target_, &sx, &sy);
  if (ox != 0 || oy != 0 || sx != 1 || sy != 1) return false;
  const ClipNote* host = hostClip();
  if (!host || !host->known || host->hostRectangles.size() != 1) return false;
  const cairo_rectangle_t& r = host->hostRectangles.front();
  double x1 = r.x, y1 = r.y, x2 = r.x + r.width, y2 = r.y + r.height;
  cairo_matrix_transform_point(&host->matrix, &x1, &y1);
  cairo_matrix_transform_point(&host->matrix, &x2, &y2);
  return std::min(x1, x2) <= 0 && std::min(y1, y2) <= 0 && std::max(x1, x2) >= cairo_image_surface_get_width(target_) &&
         std::max(y1, y2) >= cairo_image_surface_get_height(target_);
}

bool GraphicsContext::fillsPendingBackground(const PixelBox& box) {
  // Over clear pixels a solid fill composited over them gives its own colour: filled with it
  // outright, wholly inside one of the host's whole-pixel rectangles, the pixels are the same.
  if (!pending_ || pendingFilled_ || pending_->alpha != 0) return false;
  const ClipNote* host = hostClip();
  if (!host || !host->known) return false;
  const cairo_matrix_t& m = host->matrix;
  if (m.xx != 1 || m.yy != 1 || m.xy != 0 || m.yx != 0 || m.x0 != 0 || m.y0 != 0) return false;
  const bool inside = std::any_of(host->hostRectangles.begin(), host->hostRectangles.end(), [&](const cairo_rectangle_t& r) {
    return r.x <= box.x && r.y <= box.y && r.x + r.width >= box.x + box.width && r.y + r.height >= box.y + box.height;
  });
  if (!inside) return false;
  pendingFilled_ = box;
  return true;
}

GraphicsContext::ClipNotes GraphicsContext::roundedClipNote(const Rect& r, double radius) const {
  // Outside the corners' squares (the path's curves stay inside them) it lets everything through.
  const double rx = std::clamp(radius, 0.0, r.width() / 2), ry = std::clamp(radius, 0.0, r.height() / 2);
  auto note = std::make_shared<ClipNote>();
  cairo_get_matrix(cr_, &note->matrix);
  note->rule = cairo_get_fill_rule(cr_);
  note->antialias = cairo_get_antialias(cr_);
  note->rounded = ClipNote::Rounded{r, radius};
  note->open.reserve(2);
  for (const Rect& band : {Rect(r.minX() + rx, r.minY(), r.width() - 2 * rx, r.height()),
                           Rect(r.minX(), r.minY() + ry, r.width(), r.height() - 2 * ry)})
    if (auto box = deviceBox(cr_, band, false)) note->open.push_back(*box);
  // Only a clip with curves: cairo composites through a clip with a path differently from one of
  // rectangles alone (glyphs as one mask), so rectangles alone could not stand in for the chain.
  if (rx > 0 && ry > 0) note->touched = deviceBox(cr_, r, true);
  note->parent = state_.back().clips;
  return note;
}

std::optional<GraphicsContext::PixelBox> GraphicsContext::wholePixels(const ClipNotes& rounded) const {
  if (!rounded || !rounded->rounded || rounded->parent != state_.back().clips) return std::nullopt;
  const auto out = deviceBox(cr_, rounded->rounded->rect, true), in = deviceBox(cr_, rounded->rounded->rect, false);
  if (!out || !in || out->x != in->x || out->y != in->y || out->width != in->width || out->height != in->height)
    return std::nullopt;
  return out;
}

void GraphicsContext::clipTo(ClipNotes rounded) {
  const ClipNote::Rounded& r = *rounded->rounded;
  BezierPath::roundedRect(r.rect, r.radius, r.radius).apply(*this);
  state_.back().clips = std::move(rounded);
  cairo_clip(cr_);
}

void GraphicsContext::clipToRoundedRect(const Rect& r, double radius) { clipTo(roundedClipNote(r, radius)); }

void GraphicsContext::narrowClipToLast() {
  if (!detail::drawingCachesEnabled() || !state_.back().clips || !clipIsKnown()) return;
  const auto wanted = state_.back().clips->touched;
  if (!wanted) return;
  auto dropped = [&](const ClipNote& n) {
    return std::any_of(n.open.begin(), n.open.end(), [&](const auto& box) { return contains(box, *wanted); });
  };
  std::vector<const ClipNote*> chain;  // the host's first
  bool any = false;
  for (const ClipNote* n = state_.back().clips.get(); n; n = n->parent.get()) {
    chain.insert(chain.begin(), n);
    if (n->parent && dropped(*n)) any = true;
  }
  if (!any) return;
  remakeClips(chain, dropped);
}

void GraphicsContext::remakeClips(const std::vector<const ClipNote*>& chain,
                                  const std::function<bool(const ClipNote&)>& dropped) {
  // The clips kept, made again in turn from the host's on.
  cairo_matrix_t current;
  cairo_get_matrix(cr_, &current);
  cairo_fill_rule_t rule = cairo_get_fill_rule(cr_);
  cairo_antialias_t antialias = cairo_get_antialias(cr_);
  cairo_new_path(cr_);
  cairo_reset_clip(cr_);
  std::shared_ptr<const ClipNote> kept;
  for (const ClipNote* n : chain) {
    if (n != chain.front() && dropped(*n)) continue;
    auto copy = std::make_shared<ClipNote>(*n);
    copy->parent = kept;
    cairo_set_matrix(cr_, &n->matrix);
    if (n == chain.front()) {
      for (const auto& rect : n->hostRectangles) cairo_rectangle(cr_, rect.x, rect.y, rect.width, rect.height);
      cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
    } else if (n->rounded) {
      BezierPath::roundedRect(n->rounded->rect, n->rounded->radius, n->rounded->radius).apply(*this);
      cairo_set_fill_rule(cr_, n->rule);
      cairo_set_antialias(cr_, n->antialias);
    } else {
      cairo_path_t path{CAIRO_STATUS_SUCCESS, const_cast<cairo_path_data_t*>(n->path.data()),
                        static_cast<int>(n->path.size())};
      cairo_append_path(cr_, &path);
      cairo_set_fill_rule(cr_, n->rule);
      cairo_set_antialias(cr_, n->antialias);
    }
    cairo_clip(cr_);
    kept = std::move(copy);
  }
  cairo_set_matrix(cr_, &current);
  cairo_set_fill_rule(cr_, rule);
  cairo_set_antialias(cr_, antialias);
  state_.back().clips = std::move(kept);
}

namespace {
// Below this many pixels left out, drawing in parts costs more than it saves (a menu's panel
// with a few rows).
constexpr int smallestSaving = 256 * 256;
}  // namespace

void GraphicsContext::drawBetween(const Rect& outer, const Rect& inner, const std::function<void(int band)>& body) {
  // Other operators change what the clip lets through outside the shape drawn.
  const bool over = detail::drawingCachesEnabled() && cairo_get_operator(cr_) == CAIRO_OPERATOR_OVER;
  const auto out = over ? deviceBox(cr_, outer, true) : std::nullopt;
  const auto in = out ? deviceBox(cr_, inner, false) : std::nullopt;
  if (!in || !contains(*out, *in) || in->width * in->height < smallestSaving) {
    body(-1);
    return;
  }
  drawInBands(*out, *in, body);
}


bool GraphicsContext::fillOpenly(const Rect& r, detail::KeptFill* kept) {
  if (!detail::drawingCachesEnabled() || cairo_get_operator(cr_) != CAIRO_OPERATOR_OVER || !clipIsKnown()) return false;
  const auto whole = deviceBox(cr_, r, false), out = deviceBox(cr_, r, true);
  if (!whole || !out || whole->width * whole->height < smallestSaving) return false;
  std::vector<const ClipNote*> chain;  // the host's first
  for (const ClipNote* n = state_.back().clips.get(); n; n = n->parent.get()) chain.insert(chain.begin(), n);
  // Within one open box of every clip but the host's, which must all be rounded rectangles'.
  PixelBox in = *whole;
  for (const ClipNote* n : chain) {
    if (n == chain.front()) continue;
    if (!n->touched || n->open.empty()) return false;
    std::optional<PixelBox> best;
    for (const PixelBox& box : n->open) {
      const int x = std::max(in.x, box.x), y = std::max(in.y, box.y);
      const int right = std::min(in.x + in.width, box.x + box.width), bottom = std::min(in.y + in.height, box.y + box.height);
      if (right > x && bottom > y && (!best || (right - x) * (bottom - y) > best->width * best->height))
        best = PixelBox{x, y, right - x, bottom - y};
    }
    if (!best) return false;
    in = *best;
  }
  if (chain.size() < 2 || in.width * in.height < smallestSaving) return false;
  // The open box without the rounded clips: a solid fill of whole pixels.
  const bool first = fillsPendingBackground(in);
  prepareToDraw();  // any other background pending
  saveGState();
  remakeClips(chain, [&](const ClipNote& n) { return &n != chain.front(); });
  cairo_matrix_t matrix;
  cairo_get_matrix(cr_, &matrix);
  cairo_identity_matrix(cr_);
  cairo_new_path(cr_);
  cairo_rectangle(cr_, in.x, in.y, in.width, in.height);
  if (first) cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
  cairo_fill(cr_);
  cairo_set_matrix(cr_, &matrix);
  restoreGState();
  // The rest through every clip.
  double red, green, blue, alpha;
  const bool solid = cairo_pattern_get_rgba(cairo_get_source(cr_), &red, &green, &blue, &alpha) == CAIRO_STATUS_SUCCESS;
  const detail::KeptFill::Drawn drawn{r, {red, green, blue, alpha}, cairo_get_antialias(cr_)};
  drawInBands(*out, in, [&](int band) {
    auto fill = [&] {
      cairo_new_path(cr_);
      cairo_rectangle(cr_, r.x(), r.y(), r.width(), r.height());
      cairo_fill(cr_);
    };
    std::optional<detail::SnapshotPlace> place;
    if (kept && solid && band >= 0) place = detail::SnapshotPlace::of(*this);
    if (!place) return fill();
    detail::ViewSnapshot& snapshot = kept->bands[static_cast<size_t>(band)];
    std::optional<detail::KeptFill::Drawn>& keptFor = kept->drawn[static_cast<size_t>(band)];
    if (keptFor == drawn && snapshot.restore(*place, 0)) return;
    snapshot.begin(*place);
    keptFor = drawn;
    fill();
    snapshot.end(0);
  });
  return true;
}

void GraphicsContext::drawInBands(const PixelBox& outer, const PixelBox& inner,
                                  const std::function<void(int band)>& body) {
  const PixelBox* out = &outer;
  const PixelBox* in = &inner;
  // Above, below, then left and right of the inner box: disjoint, so no pixel is drawn twice.
  const int right = in->x + in->width, bottom = in->y + in->height;
  const PixelBox bands[] = {{out->x, out->y, out->width, in->y - out->y},
                            {out->x, bottom, out->width, out->y + out->height - bottom},
                            {out->x, in->y, in->x - out->x, in->height},
                            {right, in->y, out->x + out->width - right, in->height}};
  cairo_matrix_t matrix;
  cairo_get_matrix(cr_, &matrix);
  for (int index = 0; index < 4; ++index) {
    const PixelBox& band = bands[index];
    if (band.width <= 0 || band.height <= 0) continue;
    saveGState();
    cairo_identity_matrix(cr_);
    cairo_new_path(cr_);
    cairo_rectangle(cr_, band.x, band.y, band.width, band.height);
    clipToCurrentPath();
    // A rounded clip that lets everything through over the whole band is not composited
    // through (the straight sides of a frame, away from its corners).
    std::vector<const ClipNote*> chain;  // the host's first
    bool any = false;
    auto dropped = [&](const ClipNote& n) {
      return std::any_of(n.open.begin(), n.open.end(), [&](const PixelBox& box) { return contains(box, band); });
    };
    for (const ClipNote* n = state_.back().clips.get(); n; n = n->parent.get()) {
      chain.insert(chain.begin(), n);
      if (n->parent && dropped(*n)) any = true;
    }
    if (any) remakeClips(chain, dropped);
    cairo_set_matrix(cr_, &matrix);
    body(index);
    restoreGState();
  }
}

bool GraphicsContext::clipIsKnown() const {
  if (cairo_get_target(cr_) != target_ || cairo_get_group_target(cr_) != target_) return false;
  for (const ClipNote* n = state_.back().clips.get(); n; n = n->parent.get())
    if (!n->known) return false;
  return true;
}

bool GraphicsContext::sameClips(const ClipNotes& a, const ClipNotes& b) {
  const ClipNote *x = a.get(), *y = b.get();
  for (; x && y; x = x->parent.get(), y = y->parent.get())
    if (x != y && !(*x == *y)) return false;
  return !x && !y;
}

bool GraphicsContext::isFlipped() const {
  cairo_matrix_t m;
  cairo_get_matrix(cr_, &m);
  return m.yy > 0;
}

double GraphicsContext::deviceScale() const {
  double dx = 1, dy = 0;
  cairo_user_to_device_distance(cr_, &dx, &dy);
  return std::hypot(dx, dy);
}

void GraphicsContext::saveGState() {
  cairo_save(cr_);
  state_.push_back(state_.back());
}

void GraphicsContext::restoreGState() {
  if (state_.size() <= 1) return;
  state_.pop_back();
  cairo_restore(cr_);
}

void GraphicsContext::translate(double dx, double dy) { cairo_translate(cr_, dx, dy); }
void GraphicsContext::scale(double sx, double sy) { cairo_scale(cr_, sx, sy); }

void GraphicsContext::setCompositingOperation(CompositingOperation op) {
  state_.back().operation = op;
  cairo_set_operator(cr_, cairoOperator(op));
}

void GraphicsContext::setSource(const Color& c) {
  RGBA v = c.resolved(appearance());
  cairo_set_source_rgba(cr_, v.red, v.green, v.blue, v.alpha);
}

void GraphicsContext::fillRect(const Rect& r) { fillRect(r, fillColor()); }

void GraphicsContext::fillRect(const Rect& r, const Color& c) { fillRect(r, c, nullptr); }

void GraphicsContext::fillRect(const Rect& r, const Color& c, detail::KeptFill* kept) {
  setSource(c);
  if (fillOpenly(r, kept)) return;
  prepareToDraw();
  cairo_new_path(cr_);
  cairo_rectangle(cr_, r.x(), r.y(), r.width(), r.height());
  cairo_fill(cr_);
}

void GraphicsContext::clipToRect(const Rect& r) {
  cairo_new_path(cr_);
  cairo_rectangle(cr_, r.x(), r.y(), r.width(), r.height());
  clipToCurrentPath();
}

Rect GraphicsContext::clipBoundingBox() const {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  cairo_clip_extents(cr_, &x1, &y1, &x2, &y2);
  return {x1, y1, x2 - x1, y2 - y1};
}

void GraphicsContext::drawImage(const Image& image, const Rect& dest, double fraction,
                                CompositingOperation op, const Color* tint) {
  if (dest.isEmpty() || image.size().width <= 0 || image.size().height <= 0) return;
  prepareToDraw();
  double scale = deviceScale();
  cairo_surface_t* rep = image.representation(scale);
  if (!rep) return;
  int pw = cairo_image_surface_get_width(rep), ph = cairo_image_surface_get_height(rep);

  cairo_save(cr_);
  cairo_set_operator(cr_, cairoOperator(op));
  // Map the bitmap's top-left pixel grid onto dest, upright.
  if (isFlipped()) {
    cairo_translate(cr_, dest.x(), dest.y());
  } else {
    cairo_translate(cr_, dest.x(), dest.maxY());
    cairo_scale(cr_, 1, -1);
  }
  cairo_scale(cr_, dest.width() / pw, dest.height() / ph);
  cairo_rectangle(cr_, 0, 0, pw, ph);
  cairo_clip(cr_);
  bool masked = tint != nullptr || image.isTemplate();
  if (masked) {
    Color t = tint ? *tint : Color::labelColor();
    RGBA v = t.resolved(appearance());
    cairo_set_source_rgba(cr_, v.red, v.green, v.blue, v.alpha * fraction);
    cairo_mask_surface(cr_, rep, 0, 0);
  } else {
    cairo_set_source_surface(cr_, rep, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_GOOD);
    cairo_paint_with_alpha(cr_, fraction);
  }
  cairo_restore(cr_);
}

void GraphicsContext::drawText(const AttributedString& text, const Rect& rect,
                               const ParagraphStyle& style) {
  prepareToDraw();
  TextLayout::draw(cr_, text, style, rect, appearance());
}

void GraphicsContext::drawTransparencyLayer(double alpha, const std::function<void()>& body) {
  if (alpha >= 1.0) {
    body();
    return;
  }
  prepareToDraw();  // onto the target, not into the layer
  cairo_push_group(cr_);
  body();
  cairo_pop_group_to_source(cr_);
  cairo_paint_with_alpha(cr_, std::max(0.0, alpha));
}

void GraphicsContext::drawWithShadow(const Shadow& shadow, const std::function<void()>& body) {
  prepareToDraw();
  // Device-space box of what may be drawn.
  double x0, y0, x1, y1;
  cairo_clip_extents(cr_, &x0, &y0, &x1, &y1);
  double xs[4] = {x0, x1, x0, x1}, ys[4] = {y0, y0, y1, y1};
  double minX = 1e18, minY = 1e18, maxX = -1e18, maxY = -1e18;
  for (int i = 0; i < 4; ++i) {
    cairo_user_to_device(cr_, &xs[i], &ys[i]);
    minX = std::min(minX, xs[i]), maxX = std::max(maxX, xs[i]);
    minY = std::min(minY, ys[i]), maxY = std::max(maxY, ys[i]);
  }
  int bx = static_cast<int>(std::floor(minX)), by = static_cast<int>(std::floor(minY));
  int bw = static_cast<int>(std::ceil(maxX)) - bx, bh = static_cast<int>(std::ceil(maxY)) - by;
  if (bw <= 0 || bh <= 0) return;

  // The body draws into a layer whose pixel (0, 0) is device pixel (bx, by).
  cairo_surface_t* layer = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, bw, bh);
  cairo_t* lcr = cairo_create(layer);
  cairo_matrix_t m;
  cairo_get_matrix(cr_, &m);
  cairo_translate(lcr, -bx, -by);
  cairo_transform(lcr, &m);
  cairo_t* saved = cr_;
  cr_ = lcr;
  body();
  cr_ = saved;
  cairo_destroy(lcr);
  cairo_surface_flush(layer);

  cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, bw, bh);
  cairo_t* mcr = cairo_create(mask);
  cairo_set_source_surface(mcr, layer, 0, 0);
  cairo_paint(mcr);
  cairo_destroy(mcr);
  blurAlpha(mask, static_cast<int>(std::lround(shadow.blurRadius * deviceScale())));

  double dx = shadow.offset.width, dy = shadow.offset.height;
  cairo_user_to_device_distance(cr_, &dx, &dy);
  cairo_save(cr_);
  cairo_identity_matrix(cr_);
  RGBA c = shadow.color.resolved(appearance());
  cairo_set_source_rgba(cr_, c.red, c.green, c.blue, c.alpha);
  cairo_mask_surface(cr_, mask, bx + dx, by + dy);
  cairo_set_source_surface(cr_, layer, bx, by);
  cairo_paint(cr_);
  cairo_restore(cr_);
  cairo_surface_destroy(mask);
  cairo_surface_destroy(layer);
}

Gradient::Gradient(Color start, Color end) : colors_{start, end}, locations_{0.0, 1.0} {}

Gradient::Gradient(std::vector<Color> colors, std::vector<double> locations)
    : colors_(std::move(colors)), locations_(std::move(locations)) {
  if (locations_.size() != colors_.size()) {
    locations_.clear();
    for (size_t i = 0; i < colors_.size(); ++i)
      locations_.push_back(colors_.size() > 1 ? double(i) / double(colors_.size() - 1) : 0.0);
  }
}

void Gradient::draw(GraphicsContext& context, const Rect& rect, double angle) const {
  draw(context, BezierPath::rect(rect), angle);
}

void Gradient::draw(GraphicsContext& context, const BezierPath& path, double angle) const {
  if (colors_.empty()) return;
  context.prepareToDraw();
  cairo_t* cr = context.cairo();
  path.apply(context);
  double x0, y0, x1, y1;
  cairo_path_extents(cr, &x0, &y0, &x1, &y1);
  double a = angle * M_PI / 180.0;
  double c = std::cos(a), s = std::sin(a);
  double cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
  // Half the extent of the box along the gradient's direction, so the ends touch the corners.
  double half = std::abs((x1 - x0) / 2 * c) + std::abs((y1 - y0) / 2 * s);
  cairo_pattern_t* p = cairo_pattern_create_linear(cx - c * half, cy - s * half, cx + c * half, cy + s * half);
  for (size_t i = 0; i < colors_.size(); ++i) {
    RGBA v = colors_[i].resolved(context.appearance());
    cairo_pattern_add_color_stop_rgba(p, locations_[i], v.red, v.green, v.blue, v.alpha);
  }
  cairo_set_source(cr, p);
  cairo_fill(cr);
  cairo_pattern_destroy(p);
}

}  // namespace platform
