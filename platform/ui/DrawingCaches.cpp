#include "platform/ui/DrawingCaches.hpp"

#include <atomic>

namespace platform::detail {

namespace {
std::atomic<bool> enabled{true};
}

bool drawingCachesEnabled() { return enabled.load(std::memory_order_relaxed); }

void setDrawingCachesEnabled(bool on) { enabled.store(on, std::memory_order_relaxed); }

}  // namespace platform::detail
