/*
 * Holds bytes that arrive in pieces, in two ways, both over corvantis::ByteBuffer.
 * ByteBufferAccumulator only gathers, and hands back everything it was given. ByteBufferQueue is
 * first in, first out: a read moves offset_ past the consumed bytes, which stay in the store until
 * compact() shifts the unread rest to the front. Whatever drops bytes from the store's front must
 * therefore reset offset_ too. Both grow by doubling into a new store.
 */
#include "obfuscation/core/ByteBuffers.hpp"

#include <algorithm>
#include <cstring>

namespace obfuscation {
namespace {

std::unique_ptr<corvantis::ByteBuffer> makeStore(std::int64_t capacity) {
  return std::make_unique<corvantis::ByteBuffer>(capacity, corvantis::ByteBuffer::endiannessHost());
}

// Doubles until needed fits, so 4 with 9 needed becomes 16. A capacity of zero would loop forever,
// which is why both constructors raise it to at least 1.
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

// Works on the base class's indices directly, under its lock, to copy from any position and to
// drop bytes in place.
class ByteBufferQueue::Store final : public corvantis::ByteBuffer {
 public:
  explicit Store(std::int64_t capacity) : ByteBuffer(capacity, endiannessHost()) {}

  // Copies count held bytes, starting `from` bytes after the first.
  void copyOut(std::int64_t from, std::int64_t count, std::uint8_t* into) const {
    // The range is not checked against what is held; the queue's methods keep it within count().
    if (count <= 0) return;
    auto lock = lockForAccess();
    std::memcpy(into, rawData() + startIndex_ + from, static_cast<std::size_t>(count));
  }

  // copyOut() into fresh bytes, which are not zero-filled first.
  Data copyOut(std::int64_t from, std::int64_t count) const {
    if (count <= 0) return {};
    auto lock = lockForAccess();
    const std::uint8_t* first = rawData() + startIndex_ + from;
    return Data(first, first + count);
  }

  // Drops the first `count` held bytes and moves the rest to the front.
  void dropFront(std::int64_t count) {
    auto lock = lockForAccess();
    const std::int64_t kept = std::max<std::int64_t>(bufferLength_ - count, 0);
    // Source and destination can overlap, hence memmove. The three indices below must then agree
    // with the bytes now starting at 0.
    if (kept > 0) std::memmove(rawData(), rawData() + startIndex_ + count, static_cast<std::size_t>(kept));
    startIndex_ = 0;
    bufferLength_ = kept;
    endIndex_ = kept;
  }
};

ByteBufferQueue::ByteBufferQueue(std::int64_t capacity)
    : storage_(std::make_unique<Store>(std::max<std::int64_t>(capacity, 1))),
      capacity_(std::max<std::int64_t>(capacity, 1)) {}

// Defaulted below Store's definition, as are the moves, so that they are compiled where Store is a
// complete type.
ByteBufferQueue::~ByteBufferQueue() = default;

std::int64_t ByteBufferQueue::count() const { return storage_->count() - offset_; }
ByteBufferQueue::ByteBufferQueue(ByteBufferQueue&&) noexcept = default;
ByteBufferQueue& ByteBufferQueue::operator=(ByteBufferQueue&&) noexcept = default;

void ByteBufferQueue::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  const auto length = static_cast<std::int64_t>(bytes.size());
  if (storage_->write(bytes.data(), length, 0, true)) return;
  // Dropping the consumed bytes may make enough room without a new store. If not, only unread
  // bytes are carried over: 6 unread and 5 new in a capacity of 8 lead to 16.
  compact(true);
  if (storage_->write(bytes.data(), length, 0, true)) return;
  const std::int64_t unread = count();
  capacity_ = grownCapacity(capacity_, unread + length);
  auto grown = std::make_unique<Store>(capacity_);
  Data held(static_cast<std::size_t>(unread));
  storage_->copyOut(offset_, unread, held.data());
  grown->write(held.data(), unread, 0, true);
  grown->write(bytes.data(), length, 0, true);
  storage_ = std::move(grown);
  offset_ = 0;
}

Data ByteBufferQueue::peekAll() const { return storage_->copyOut(offset_, count()); }

std::optional<Data> ByteBufferQueue::peek(std::int64_t wanted) const {
  // Too few bytes gives nullopt, which a caller can tell from the empty Data for a request of
  // zero.
  if (wanted > count()) return std::nullopt;
  if (wanted <= 0) return Data{};
  return storage_->copyOut(offset_, wanted);
}

std::optional<Data> ByteBufferQueue::read(std::int64_t wanted) {
  auto bytes = peek(wanted);
  if (!bytes) return std::nullopt;
  offset_ += wanted;
  compact(false);
  return bytes;
}

// All or nothing: when fewer bytes are unread than the span holds, nothing is copied or consumed.
bool ByteBufferQueue::read(std::span<std::uint8_t> into) {
  const auto wanted = static_cast<std::int64_t>(into.size());
  if (wanted > count()) return false;
  storage_->copyOut(offset_, wanted, into.data());
  offset_ += wanted;
  compact(false);
  return true;
}

Data ByteBufferQueue::readAll() {
  Data all = peekAll();
  removeAll();
  return all;
}

void ByteBufferQueue::removeAll() {
  storage_->dropFront(storage_->count());
  offset_ = 0;
}

void ByteBufferQueue::discard(std::int64_t wanted) {
  // Clamped, so discarding 10 with 4 unread drops those 4 and offset_ never passes the store's
  // count.
  offset_ += std::min(wanted, count());
  compact(false);
}

void ByteBufferQueue::compact(bool force) {
  const std::int64_t held = storage_->count();
  if (held == 0) {
    offset_ = 0;
    return;
  }
  // Puts off the move while the consumed part is at most 4096 bytes and at most half of what is
  // held: with 100 held, an offset of 50 stays and 51 moves the other 49. A fully read store
  // always gets past this test and is emptied without moving a byte.
  if (!force && offset_ <= 4096 && held >= 2 * offset_) return;
  storage_->dropFront(offset_);
  offset_ = 0;
}

}  // namespace obfuscation
