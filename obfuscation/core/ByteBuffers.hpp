// Growable byte buffers over the fixed-capacity corvantis::ByteBuffer: an accumulator that
// builds one message, and a queue filled at its tail and read from its head.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "CorvantisCore/Core/ByteBuffer.hpp"
#include "CorvantisCore/Core/Data.hpp"

namespace obfuscation {

using corvantis::Data;

class ByteBufferAccumulator {
 public:
  explicit ByteBufferAccumulator(std::int64_t capacity);

  void append(const Data& bytes);
  void append(std::uint8_t byte) { append(Data{byte}); }
  void append(std::string_view string) { append(Data(string.begin(), string.end())); }
  template <typename Sequence>
  void appendContentsOf(const Sequence& bytes) {
    append(Data(std::begin(bytes), std::end(bytes)));
  }

  std::int64_t count() const { return storage_->count(); }
  std::int64_t capacity() const { return capacity_; }
  Data data() const;

 private:
  // Shared by copies, as the accumulator is a builder and not copied while filled.
  std::shared_ptr<corvantis::ByteBuffer> storage_;
  std::int64_t capacity_;
};

class ByteBufferQueue {
 public:
  explicit ByteBufferQueue(std::int64_t capacity);
  ~ByteBufferQueue();
  ByteBufferQueue(ByteBufferQueue&&) noexcept;
  ByteBufferQueue& operator=(ByteBufferQueue&&) noexcept;

  std::int64_t count() const;
  bool isEmpty() const { return count() == 0; }
  std::int64_t capacity() const { return capacity_; }
  // Bytes read but not yet moved out of the store.
  std::int64_t offset() const { return offset_; }

  void append(const Data& bytes) { append(std::span<const std::uint8_t>(bytes)); }
  void append(std::span<const std::uint8_t> bytes);
  template <typename Sequence>
  void appendContentsOf(const Sequence& bytes) {
    append(Data(std::begin(bytes), std::end(bytes)));
  }

  Data peekAll() const;
  std::optional<Data> peek(std::int64_t count) const;
  std::optional<Data> read(std::int64_t count);
  // read(count:) into the caller's buffer, as many bytes as it holds; false, consuming
  // nothing, when fewer are unread.
  bool read(std::span<std::uint8_t> into);
  Data readAll();
  void removeAll();
  void discard(std::int64_t count);
  void compact(bool force);

 private:
  class Store;

  // Reads copy only the bytes they take, and compaction moves the unread bytes within the
  // store, which is what a fresh store of the same capacity would hold.
  std::unique_ptr<Store> storage_;
  std::int64_t capacity_;
  std::int64_t offset_ = 0;
};

}  // namespace obfuscation
