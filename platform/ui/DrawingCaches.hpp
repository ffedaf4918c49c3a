// What drawing keeps from one draw to the next (shaped text layouts, font metrics, the pixels of
// views that keep theirs), bounded in size, and the shortcuts it takes (a clip dropped where it
// lets everything through). Off, drawing neither reads nor adds to them, takes no shortcut and
// starts from nothing: tests draw that way to compare against, and what was kept is still there
// when they are on again.
#pragma once

#include <cstddef>

namespace platform::detail {

bool drawingCachesEnabled();
void setDrawingCachesEnabled(bool enabled);

// Shaped layouts are kept up to a count and a budget of text bytes (a layout's memory follows its
// text), least recently used out first; a text longer than the last limit is never kept.
inline constexpr size_t textLayoutCacheEntries = 512;
inline constexpr size_t textLayoutCacheTextBytes = 256 * 1024;
inline constexpr size_t textLayoutLongestKeptText = 16 * 1024;

struct TextLayoutCacheUse {
  size_t layouts = 0;    // kept now
  size_t textBytes = 0;  // of the texts kept
  size_t made = 0;       // laid out afresh since the program started
};
TextLayoutCacheUse textLayoutCacheUse();
void clearTextLayoutCache();
void clearFontMetricsCache();

}  // namespace platform::detail
