// The size of the next read's buffer, following what the reads bring: it grows at once after a
// read that filled the buffer and shrinks after two reads in a row that would have fitted a
// smaller one. Sizes come from a table (16-byte steps up to 496, then doubling), kept within
// the minimum and maximum.
#pragma once

#include <cstddef>
#include <vector>

namespace platform {

class AdaptiveReceiveBuffer {
 public:
  AdaptiveReceiveBuffer(std::size_t minimum, std::size_t initial, std::size_t maximum);

  std::size_t nextSize() const { return sizes_[index_]; }
  // After a read of `bytes` into a buffer of nextSize().
  void record(std::size_t bytes);

 private:
  std::vector<std::size_t> sizes_;
  std::size_t minIndex_ = 0, maxIndex_ = 0, index_ = 0;
  bool decreaseNow_ = false;
};

}  // namespace platform
