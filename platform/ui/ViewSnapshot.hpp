// The pixels a view that keeps them (LayerStyle::shouldRasterize) drew, and what they were drawn
// over, so that an unchanged view drawn again in the same place over the same pixels puts them
// back instead of drawing: byte for byte what drawing would give.
#pragma once

#include <cairo.h>

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/ui/GraphicsContext.hpp"

namespace platform::detail {

// Where a view draws in the surface and what, besides the view itself, its pixels depend on.
struct SnapshotPlace {
  // Only where the clip is fully known and the view's space sits square on the pixel grid of an
  // ARGB image surface; none otherwise.
  static std::optional<SnapshotPlace> of(const GraphicsContext& context);
  // The place `of` would tell once the rounded clip noted (GraphicsContext::roundedClipNote) is
  // made, told before it is: only when the clip's rectangle lies on whole pixels.
  static std::optional<SnapshotPlace> before(const GraphicsContext& context, const GraphicsContext::ClipNotes& rounded);
  bool sameAs(const SnapshotPlace& o) const;

  cairo_surface_t* surface = nullptr;
  int x = 0, y = 0, width = 0, height = 0;  // in the surface's pixels: everything the clip lets through
  cairo_matrix_t matrix{};
  cairo_operator_t op = CAIRO_OPERATOR_OVER;
  Appearance appearance;
  Color fill, stroke;
  GraphicsContext::ClipNotes clips;

 private:
  static std::optional<SnapshotPlace> make(const GraphicsContext& context, const GraphicsContext::ClipNotes& clips,
                                           const std::optional<GraphicsContext::PixelBox>& within);
};

class ViewSnapshot {
 public:
  // What every kept snapshot may hold together; the least recently used go first.
  static constexpr size_t budgetBytes = 16 * 1024 * 1024;

  ViewSnapshot() = default;
  ~ViewSnapshot();
  ViewSnapshot(const ViewSnapshot&) = delete;
  ViewSnapshot& operator=(const ViewSnapshot&) = delete;

  // Puts the kept pixels back when they were drawn in the same place, from the same content
  // (`stamp`), over the pixels there now; true when it did.
  bool restore(const SnapshotPlace& place, std::uint64_t stamp);
  // Around a draw: keeps the pixels under the place, then the pixels drawn.
  void begin(const SnapshotPlace& place);
  void end(std::uint64_t stamp);

  static size_t keptBytes();
  static size_t restores();  // since the program started

 private:
  // Pixels copied out of the surface: not cleared first, as every byte is copied over.
  struct Pixels {
    std::unique_ptr<unsigned char[]> bytes;
    size_t size = 0;
  };
  void drop();
  void copyOut(Pixels& into) const;
  // Per row of pixels, the bytes [first, last) where the drawn differ from those under: only they
  // need copying back over pixels equal to those under; and whether those under are all one
  // colour. Worked out at the first restore.
  void findChanged();


  std::optional<SnapshotPlace> place_;
  std::uint64_t stamp_ = 0;
  bool complete_ = false;
  size_t counted_ = 0;  // of kept()
  Pixels under_, drawn_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> changed_;
  std::optional<std::uint32_t> underColour_;  // every pixel under, when they are all the same
  std::optional<std::list<ViewSnapshot*>::iterator> age_;
};

// What a large fill keeps of its bands drawn through rounded clips (GraphicsContext::fillRect),
// each with what it was a fill of.
struct KeptFill {
  struct Drawn {
    Rect rect;
    RGBA colour;
    cairo_antialias_t antialias = CAIRO_ANTIALIAS_DEFAULT;
    bool operator==(const Drawn&) const = default;
  };
  std::array<ViewSnapshot, 4> bands;
  std::array<std::optional<Drawn>, 4> drawn;
};

}  // namespace platform::detail
