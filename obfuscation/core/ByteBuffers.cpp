#include "obfuscation/core/ByteBuffers.hpp"

#include <algorithm>

namespace obfuscation {
namespace {

std::unique_ptr<corvantis::ByteBuffer> makeStore(std::int64_t capacity) {
  return std::make_unique<corvantis::ByteBuffer>(capacity, corvantis::ByteBuffer::endiannessHost());
}

std::int64_t grownCapacity(std::int64_t capacity, std::int64_t needed) {
  while (capacity < needed) capacity *= 2;
  return capacity;
}

Data heldBytes(corvantis::ByteBuffer& store) {
  const std::int64_t held = store.count();
  if (held == 0) return {};
  return *store.peekData(held);
}

}  // namespace

ByteBufferAccumulator::ByteBufferAccumulator(std::int64_t capacity)
    : storage_(makeStore(std::max<std::int64_t>(capacity, 1))), capacity_(std::max<std::int64_t>(capacity, 1)) {}

void ByteBufferAccumulator::append(const Data& bytes) {
  if (bytes.empty()) return;
  const std::int64_t needed = storage_->count() + static_cast<std::int64_t>(bytes.size());
  if (capacity_ < needed) {
    capacity_ = grownCapacity(capacity_, needed);
    std::shared_ptr<corvantis::ByteBuffer> grown = makeStore(capacity_);
    grown->write(heldBytes(*storage_));
    storage_ = std::move(grown);
  }
  storage_->write(bytes);
}

Data ByteBufferAccumulator::data() const { return heldBytes(*storage_); }

ByteBufferQueue::ByteBufferQueue(std::int64_t capacity)
    : storage_(makeStore(std::max<std::int64_t>(capacity, 1))), capacity_(std::max<std::int64_t>(capacity, 1)) {}

void ByteBufferQueue::append(const Data& bytes) {
  if (bytes.empty()) return;
  if (storage_->write(bytes)) return;
  compact(true);
  if (storage_->write(bytes)) return;
  Data unread = peekAll();
  capacity_ = grownCapacity(capacity_, static_cast<std::int64_t>(unread.size() + bytes.size()));
  auto grown = makeStore(capacity_);
  grown->write(unread);
  grown->write(bytes);
  storage_ = std::move(grown);
  offset_ = 0;
}

Data ByteBufferQueue::peekAll() const {
  Data held = heldBytes(*storage_);
  held.erase(held.begin(), held.begin() + offset_);
  return held;
}

std::optional<Data> ByteBufferQueue::peek(std::int64_t wanted) const {
  if (wanted > count()) return std::nullopt;
  if (wanted <= 0) return Data{};
  Data upTo = *storage_->peekData(offset_ + wanted);
  upTo.erase(upTo.begin(), upTo.begin() + offset_);
  return upTo;
}

std::optional<Data> ByteBufferQueue::read(std::int64_t wanted) {
  auto bytes = peek(wanted);
  if (!bytes) return std::nullopt;
  offset_ += wanted;
  compact(false);
  return bytes;
}

Data ByteBufferQueue::readAll() {
  Data all = peekAll();
  removeAll();
  return all;
}

void ByteBufferQueue::removeAll() {
  storage_ = makeStore(capacity_);
  offset_ = 0;
}

void ByteBufferQueue::discard(std::int64_t wanted) {
  offset_ += std::min(wanted, count());
  compact(false);
}

void ByteBufferQueue::compact(bool force) {
  const std::int64_t held = storage_->count();
  if (held == 0) {
    offset_ = 0;
    return;
  }
  if (!force && offset_ <= 4096 && held >= 2 * offset_) return;
  Data unread = peekAll();
  auto fresh = makeStore(capacity_);
  fresh->write(unread);
  storage_ = std::move(fresh);
  offset_ = 0;
}

}  // namespace obfuscation
