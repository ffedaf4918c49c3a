/*
 * Keeps two copies of the pixels in a view's rectangle, those there before a draw and those after
 * it, so that a later draw over equal pixels can be answered by copying. A SnapshotPlace, read
 * from the context, tells the rectangle and the state the pixels depend on. begin() copies before
 * the draw and end() after it; restore() works only on a snapshot that went through both. Finished
 * snapshots share one list, ordered by last use, and one byte count, and end() drops from the old
 * end when the count passes the budget.
 */
#include "platform/ui/ViewSnapshot.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace platform::detail {

namespace {

// Main thread only, as the views are.
std::list<ViewSnapshot*>& ages() {
  // Allocated once and not freed, so a snapshot destroyed while the program exits still finds the
  // list it erases itself from.
  static auto* list = new std::list<ViewSnapshot*>;  // newest first
  return *list;
}
// The sum of counted_ over the snapshots in ages(): end() adds it and drop() takes the same number
// off.
size_t kept = 0;
size_t restored = 0;

// Compared exactly, as a shift by a fraction of a pixel already changes antialiased edges.
bool sameMatrix(const cairo_matrix_t& a, const cairo_matrix_t& b) {
  return a.xx == b.xx && a.yx == b.yx && a.xy == b.xy && a.yy == b.yy && a.x0 == b.x0 && a.y0 == b.y0;
}

// Whether the `count` pixels from `at` all hold `value`: half the reading of comparing them with
// kept pixels.
bool allHold(const unsigned char* at, std::uint32_t value, size_t count) {
  typedef std::uint32_t Lanes __attribute__((vector_size(16)));
  const Lanes want = {value, value, value, value};
  // Four chains of ors side by side: one alone is slower than memcmp.
  Lanes d0 = {0, 0, 0, 0}, d1 = d0, d2 = d0, d3 = d0;
  size_t i = 0;
  // Sixteen pixels, 64 bytes, a turn: a width of 37 takes two turns here and leaves five pixels to
  // the loop after. memcpy does the loading because a row need not start on a 16-byte boundary.
  for (; i + 16 <= count; i += 16) {
    Lanes a, b, c, d;
    std::memcpy(&a, at + i * 4, sizeof a);
    std::memcpy(&b, at + i * 4 + 16, sizeof b);
    std::memcpy(&c, at + i * 4 + 32, sizeof c);
    std::memcpy(&d, at + i * 4 + 48, sizeof d);
    // The xor is zero only where a pixel equals the value, and the or keeps every bit that ever
    // differed, so one test at the end covers all pixels.
    d0 |= a ^ want, d1 |= b ^ want, d2 |= c ^ want, d3 |= d ^ want;
  }
  const Lanes all = d0 | d1 | d2 | d3;
  std::uint32_t rest = all[0] | all[1] | all[2] | all[3];
  for (; i < count; ++i) {
    std::uint32_t got;
    std::memcpy(&got, at + i * 4, sizeof got);
    rest |= got ^ value;
  }
  return rest == 0;
}

}  // namespace

std::optional<SnapshotPlace> SnapshotPlace::of(const GraphicsContext& context) {
  return make(context, context.clipNotes(), std::nullopt);
}

std::optional<SnapshotPlace> SnapshotPlace::before(const GraphicsContext& context,
                                                   const GraphicsContext::ClipNotes& rounded) {
  const auto box = context.wholePixels(rounded);
  if (!box) return std::nullopt;
  return make(context, rounded, box);
}

std::optional<SnapshotPlace> SnapshotPlace::make(const GraphicsContext& context, const GraphicsContext::ClipNotes& clips,
                                                 const std::optional<GraphicsContext::PixelBox>& within) {
  cairo_t* cr = context.cairo();
  if (!context.clipIsKnown() || context.backgroundPending()) return std::nullopt;  // the pixels are not yet there
  cairo_surface_t* surface = cairo_get_target(cr);
  if (cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE ||
      cairo_image_surface_get_format(surface) != CAIRO_FORMAT_ARGB32)
    return std::nullopt;
  double sx = 1, sy = 1, ox = 0, oy = 0;
  cairo_surface_get_device_scale(surface, &sx, &sy);
  cairo_surface_get_device_offset(surface, &ox, &oy);
  SnapshotPlace p;
  cairo_get_matrix(cr, &p.matrix);
  // Scaling in the matrix is allowed, rotation and shear are not: with them the clip's corners
  // would not span an upright rectangle of pixels.
  if (sx != 1 || sy != 1 || p.matrix.xy != 0 || p.matrix.yx != 0) return std::nullopt;
  double x1, y1, x2, y2;
  cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
  double xs[2] = {x1, x2}, ys[2] = {y1, y2};
  // This applies the matrix but not the surface's device offset, which is added below. A flipping
  // matrix swaps the corners, hence the min and max there.
  for (int i = 0; i < 2; ++i) cairo_user_to_device(cr, &xs[i], &ys[i]);
  const int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
  // Rounded outwards so that partly covered edge pixels are in: extents from 10.4 to 20.2 give
  // left 10 and right 21, a width of 11. Held to the surface, so the row copies stay inside its
  // buffer.
  int left = std::max(0, static_cast<int>(std::floor(std::min(xs[0], xs[1]) + ox)));
  int top = std::max(0, static_cast<int>(std::floor(std::min(ys[0], ys[1]) + oy)));
  int right = std::min(w, static_cast<int>(std::ceil(std::max(xs[0], xs[1]) + ox)));
  int bottom = std::min(h, static_cast<int>(std::ceil(std::max(ys[0], ys[1]) + oy)));
  if (within) {
    // What a clip to whole pixels would leave of the extents (in device space, as cairo keeps them).
    if (ox != 0 || oy != 0) return std::nullopt;
    left = std::max(left, within->x), top = std::max(top, within->y);
    right = std::min(right, within->x + within->width), bottom = std::min(bottom, within->y + within->height);
  }
  // A place therefore has at least one pixel, which findChanged() relies on when it reads the
  // first one.
  if (right <= left || bottom <= top) return std::nullopt;
  p.surface = surface;
  p.x = left, p.y = top, p.width = right - left, p.height = bottom - top;
  p.op = cairo_get_operator(cr);
  p.appearance = context.appearance();
  p.fill = context.fillColor();
  p.stroke = context.strokeColor();
  p.clips = clips;
  return p;
}

bool SnapshotPlace::sameAs(const SnapshotPlace& o) const {
  return x == o.x && y == o.y && width == o.width && height == o.height && sameMatrix(matrix, o.matrix) &&
         op == o.op && appearance == o.appearance && fill == o.fill && stroke == o.stroke &&
         GraphicsContext::sameClips(clips, o.clips);
}

ViewSnapshot::~ViewSnapshot() { drop(); }

size_t ViewSnapshot::keptBytes() { return kept; }
size_t ViewSnapshot::restores() { return restored; }

// Back to the empty state. It also works on a snapshot that was begun but not ended: age_ is unset
// and counted_ is 0, so neither the list nor the total changes.
void ViewSnapshot::drop() {
  if (age_) {
    ages().erase(*age_);
    age_.reset();
  }
  kept -= counted_;
  counted_ = 0;
  under_ = {};
  drawn_ = {};
  changed_.clear();
  underColour_.reset();
  place_.reset();
  complete_ = false;
}

// Needs place_ with its surface still set, so it can run only from begin() until end() clears the
// pointer. The copy is packed to width * 4 bytes a row, while the surface's stride may be longer.
void ViewSnapshot::copyOut(Pixels& into) const {
  const SnapshotPlace& p = *place_;
  // Cairo may hold drawing back; the flush brings it into the memory read here.
  cairo_surface_flush(p.surface);
  const unsigned char* data = cairo_image_surface_get_data(p.surface);
  const int stride = cairo_image_surface_get_stride(p.surface);
  const size_t row = static_cast<size_t>(p.width) * 4, size = row * p.height;
  if (into.size != size) into = {std::make_unique_for_overwrite<unsigned char[]>(size), size};
  for (int r = 0; r < p.height; ++r) std::memcpy(into.bytes.get() + r * row, data + (p.y + r) * stride + p.x * 4, row);
}

void ViewSnapshot::findChanged() {
  const size_t row = static_cast<size_t>(place_->width) * 4;
  changed_.resize(place_->height);
  for (int r = 0; r < place_->height; ++r) {
    const unsigned char* under = under_.bytes.get() + r * row;
    const unsigned char* drawn = drawn_.bytes.get() + r * row;
    // A word at a time from either end, then the bytes.
    auto sameWord = [&](size_t at) {
      std::uint64_t a, b;
      std::memcpy(&a, under + at, sizeof a);
      std::memcpy(&b, drawn + at, sizeof b);
      return a == b;
    };
    // For a row of 100 pixels where only pixels 10 to 19 differ, in all their bytes, this ends at
    // first 40 and last 80. The backward loops stop at `first`, so a row without a difference
    // gives 400 and 400, a copy of no bytes.
    size_t first = 0, last = row;
    while (first + 8 <= row && sameWord(first)) first += 8;
    while (first < row && under[first] == drawn[first]) ++first;
    while (last >= first + 8 && sameWord(last - 8)) last -= 8;
    while (last > first && under[last - 1] == drawn[last - 1]) --last;
    changed_[r] = {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last)};
  }
  // Drawn over one colour (a row inside a panel's fill), the pixels there now are compared with it.
  std::uint32_t first;
  std::memcpy(&first, under_.bytes.get(), sizeof first);
  if (allHold(under_.bytes.get(), first, under_.size / 4)) underColour_ = first;
}

bool ViewSnapshot::restore(const SnapshotPlace& place, std::uint64_t stamp) {
  // complete_ is set only while place_ is, so the place may be read once the first test has
  // passed.
  if (!complete_ || stamp != stamp_ || !place_->sameAs(place)) return false;
  if (changed_.empty()) findChanged();
  cairo_surface_flush(place.surface);
  unsigned char* data = cairo_image_surface_get_data(place.surface);
  const int stride = cairo_image_surface_get_stride(place.surface);
  const size_t row = static_cast<size_t>(place.width) * 4;
  // One pass, row by row while the row is in cache: a row equal to the one under gets the bytes
  // that changed. At the first that differs, the rows done get their bytes under back.
  for (int r = 0; r < place.height; ++r) {
    unsigned char* at = data + (place.y + r) * stride + place.x * 4;
    if (underColour_ ? !allHold(at, *underColour_, place.width) : std::memcmp(under_.bytes.get() + r * row, at, row) != 0) {
      // Rows before r matched the pixels under, so putting back just their changed ranges makes
      // them whole again, and row r has not been written. After a false return the surface is as
      // it was, ready for a real draw.
      for (int done = 0; done < r; ++done) {
        const auto [first, last] = changed_[done];
        std::memcpy(data + (place.y + done) * stride + place.x * 4 + first, under_.bytes.get() + done * row + first,
                    last - first);
      }
      // Cairo must be told when its memory is written directly; at r 0 nothing was.
      if (r > 0) cairo_surface_mark_dirty(place.surface);
      return false;
    }
    const auto [first, last] = changed_[r];
    std::memcpy(at + first, drawn_.bytes.get() + r * row + first, last - first);
  }
  cairo_surface_mark_dirty(place.surface);
  ++restored;
  // splice moves the list node itself, so the iterator in age_ stays valid.
  ages().splice(ages().begin(), ages(), *age_);
  return true;
}

void ViewSnapshot::begin(const SnapshotPlace& place) {
  drop();
  const size_t bytes = static_cast<size_t>(place.width) * place.height * 4 * 2;
  // Both copies count, at four bytes a pixel, against 2 MiB: 512 by 512 pixels just fits. For a
  // larger place place_ stays unset, and end() then does nothing.
  if (bytes > budgetBytes / 8) return;  // a view this large would crowd out the rest
  place_ = place;
  copyOut(under_);
}

void ViewSnapshot::end(std::uint64_t stamp) {
  if (!place_) return;
  copyOut(drawn_);
  place_->surface = nullptr;  // the next draw's surface is compared by its pixels, not kept
  stamp_ = stamp;
  complete_ = true;
  counted_ = under_.size + drawn_.size;
  kept += counted_;
  // Put in front before the trimming, so the loop reaches this snapshot last and stops there. Each
  // drop() shortens the list and lowers the total, so the loop ends.
  ages().push_front(this);
  age_ = ages().begin();
  while (kept > budgetBytes && ages().back() != this) ages().back()->drop();
}

}  // namespace platform::detail
