/*
 * Picks read buffer sizes by moving an index through a shared ascending table of sizes. The
 * constructor turns the byte bounds into index bounds. After that, record compares each read's
 * byte count with table entries and moves the index four steps up or one step down within those
 * bounds.
 */
#include "platform/eventloop/AdaptiveReceiveBuffer.hpp"

#include <algorithm>

namespace platform {

namespace {

constexpr std::size_t kIncrement = 4;
constexpr std::size_t kDecrement = 1;

const std::vector<std::size_t>& sizeTable() {
  static const std::vector<std::size_t> table = [] {
    std::vector<std::size_t> sizes;
    for (std::size_t size = 16; size < 512; size += 16) sizes.push_back(size);
    for (std::size_t size = 512; size > 0 && size <= (std::size_t{1} << 30); size <<= 1) sizes.push_back(size);
    return sizes;
  }();
  return table;
}

// The index of the smallest size not below `size` (the last one when none).
std::size_t indexFor(std::size_t size) {
  const auto& table = sizeTable();
  const auto found = std::lower_bound(table.begin(), table.end(), size);
  return found == table.end() ? table.size() - 1 : static_cast<std::size_t>(found - table.begin());
}

}  // namespace

AdaptiveReceiveBuffer::AdaptiveReceiveBuffer(std::size_t minimum, std::size_t initial, std::size_t maximum)
    : sizes_(sizeTable()) {
  maximum = std::max(maximum, minimum);
  initial = std::clamp(initial, minimum, maximum);
  minIndex_ = indexFor(minimum);
  // The largest size that does not pass the maximum.
  maxIndex_ = indexFor(maximum);
  // indexFor rounds up: a maximum of 1000 finds 1024, which is too large, so one step back gives
  // 512.
  if (sizes_[maxIndex_] > maximum && maxIndex_ > minIndex_) --maxIndex_;
  index_ = std::clamp(indexFor(initial), minIndex_, maxIndex_);
}

void AdaptiveReceiveBuffer::record(std::size_t bytes) {
  const std::size_t lower = index_ >= minIndex_ + kDecrement ? index_ - kDecrement : minIndex_;
  if (bytes <= sizes_[lower]) {
    if (decreaseNow_) {
      index_ = lower;
      decreaseNow_ = false;
    } else {
      decreaseNow_ = true;
    }
  } else if (bytes >= sizes_[index_]) {
    // From 2048 (index 33) the jump leads to 32768 (index 37); a lower maximum cuts it short.
    index_ = std::min(index_ + kIncrement, maxIndex_);
    decreaseNow_ = false;
  }
}

}  // namespace platform
