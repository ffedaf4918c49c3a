#include "helper-networking/Buffer/KRBuffer.hpp"

#include "helper-networking/Buffer/KRLog.hpp"
#include "platform/foundation/UTF8.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace kr {

std::shared_ptr<KRBuffer> KRBuffer::make(std::int64_t size)
{
    if (size < 0) size = defaultSize;
    std::unique_ptr<std::uint8_t[]> storage;
    if (static_cast<std::uint64_t>(size) <= SIZE_MAX) {
        // One byte at least, so that a zero-capacity buffer still has storage to refuse from.
        storage.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(std::max<std::int64_t>(size, 1))]);
    }
    if (!storage) {
        krLog("Buffer memory allocation failed");
        return nullptr;
    }
    return std::shared_ptr<KRBuffer>(new KRBuffer(std::move(storage), size));
}

KRBuffer::KRBuffer(std::unique_ptr<std::uint8_t[]> storage, std::int64_t size)
    : rawData_(std::move(storage)), size_(size)
{
}

KRBuffer::~KRBuffer()
{
    std::lock_guard lock(mutex_);
    rawData_.reset();
}

void KRBuffer::copyOut(std::int64_t from, std::int64_t n, std::uint8_t* to) const
{
    std::int64_t index = startIndex_ + from;
    if (index >= size_) index -= size_;
    const std::int64_t first = std::min(n, size_ - index);
    std::memcpy(to, rawData_.get() + index, static_cast<std::size_t>(first));
    if (first < n) std::memcpy(to + first, rawData_.get(), static_cast<std::size_t>(n - first));
}

bool KRBuffer::writeRawData(const void* bytes, std::int64_t size, std::int64_t position)
{
    std::lock_guard lock(mutex_);
    if (!rawData_) return false;
    const bool append = position < 0 || position >= length_;
    if (append) position = length_;
    // Written as a difference so that a huge size cannot overflow the sum.
    if (bytes == nullptr || size < 1 || size > size_ - position) {
        krLog("Buffer is full");
        return false;
    }
    std::int64_t index = append ? endIndex_ : startIndex_ + position;
    if (index >= size_) index -= size_;
    const auto* source = static_cast<const std::uint8_t*>(bytes);
    const std::int64_t first = std::min(size, size_ - index);
    std::memcpy(rawData_.get() + index, source, static_cast<std::size_t>(first));
    if (first < size) std::memcpy(rawData_.get(), source + first, static_cast<std::size_t>(size - first));
    if (position + size > length_) {
        std::int64_t end = index + size;
        if (end >= size_) end -= size_;
        endIndex_ = end;
        length_ = position + size;
    }
    return true;
}

bool KRBuffer::writeRawData(const void* bytes, std::int64_t size)
{
    std::lock_guard lock(mutex_);
    return writeRawData(bytes, size, length_);
}

std::optional<Data> KRBuffer::readRawData(std::int64_t n)
{
    std::lock_guard lock(mutex_);
    auto bytes = peekRawData(n);
    if (bytes) removeData(n);
    return bytes;
}

std::optional<Data> KRBuffer::peekRawData(std::int64_t n) const
{
    std::lock_guard lock(mutex_);
    if (!rawData_ || n <= 0 || n > length_) return std::nullopt;
    Data bytes(static_cast<std::size_t>(n));
    copyOut(0, n, bytes.data());
    return bytes;
}

std::optional<Data> KRBuffer::rawData() const
{
    std::lock_guard lock(mutex_);
    return peekRawData(length_);
}

void KRBuffer::removeData(std::int64_t n)
{
    std::lock_guard lock(mutex_);
    if (n <= 0 || n > length_) return;
    startIndex_ += n;
    if (startIndex_ >= size_) startIndex_ -= size_;
    length_ -= n;
}

std::int64_t KRBuffer::length() const
{
    std::lock_guard lock(mutex_);
    return length_;
}

std::int64_t KRBuffer::availableLength() const
{
    std::lock_guard lock(mutex_);
    return size_ - length_;
}

bool KRBuffer::terminatedWithBytes(const void* bytes, std::int32_t count) const
{
    std::lock_guard lock(mutex_);
    if (count <= 0) return true;
    if (bytes == nullptr || count > length_) return false;
    const auto* expected = static_cast<const std::uint8_t*>(bytes);
    for (std::int32_t i = 0; i < count; ++i) {
        std::int64_t index = endIndex_ - count + i;
        if (index < 0) index += size_;
        if (rawData_[static_cast<std::size_t>(index)] != expected[i]) return false;
    }
    return true;
}

std::int64_t KRBuffer::readDataLengthTerminatedBy(char c) const
{
    std::lock_guard lock(mutex_);
    for (std::int64_t offset = 0; offset < length_; ++offset) {
        std::int64_t index = startIndex_ + offset;
        if (index >= size_) index -= size_;
        if (rawData_[static_cast<std::size_t>(index)] == static_cast<std::uint8_t>(c)) return offset;
    }
    return -1;
}

template <typename T> bool KRBuffer::appendValue(T value) { return writeRawData(&value, sizeof value); }

template <typename T> T KRBuffer::readValue()
{
    std::lock_guard lock(mutex_);
    T value{};
    auto bytes = readRawData(sizeof value);
    if (bytes) std::memcpy(&value, bytes->data(), sizeof value);
    return value;
}

bool KRBuffer::writeByte(std::int8_t value) { return appendValue(value); }
bool KRBuffer::writeInt8(std::int8_t value) { return appendValue(value); }
bool KRBuffer::writeUInt8(std::uint8_t value) { return appendValue(value); }
bool KRBuffer::writeInt16(std::int16_t value) { return appendValue(value); }
bool KRBuffer::writeUInt16(std::uint16_t value) { return appendValue(value); }
bool KRBuffer::writeInt16(std::int16_t value, std::int16_t position) { return writeRawData(&value, sizeof value, position); }
bool KRBuffer::writeInt32(std::int32_t value) { return appendValue(value); }
bool KRBuffer::writeUInt32(std::uint32_t value) { return appendValue(value); }
bool KRBuffer::writeInt64(std::int64_t value) { return appendValue(value); }
bool KRBuffer::writeUInt64(std::uint64_t value) { return appendValue(value); }
bool KRBuffer::writeFloat(float value) { return appendValue(value); }
bool KRBuffer::writeDouble(double value) { return appendValue(value); }
bool KRBuffer::writeString(const std::string& value) { return writeRawData(value.data(), static_cast<std::int64_t>(value.size())); }
bool KRBuffer::writeData(const Data& value) { return writeRawData(value.data(), static_cast<std::int64_t>(value.size())); }

bool KRBuffer::writeBuffer(const KRBuffer& other)
{
    // The copy is taken before our own lock, so two buffers never hold each other's lock.
    const auto bytes = other.rawData();
    if (!bytes) return writeRawData(nullptr, 0);
    return writeData(*bytes);
}

std::int8_t KRBuffer::readByte() { return readValue<std::int8_t>(); }
std::int8_t KRBuffer::readInt8() { return readValue<std::int8_t>(); }
std::uint8_t KRBuffer::readUInt8() { return readValue<std::uint8_t>(); }
std::int16_t KRBuffer::readInt16() { return readValue<std::int16_t>(); }
std::int32_t KRBuffer::readInt32() { return readValue<std::int32_t>(); }
std::uint32_t KRBuffer::readUInt32() { return readValue<std::uint32_t>(); }
std::int64_t KRBuffer::readInt64() { return readValue<std::int64_t>(); }
std::uint64_t KRBuffer::readUInt64() { return readValue<std::uint64_t>(); }
float KRBuffer::readFloat() { return readValue<float>(); }
double KRBuffer::readDouble() { return readValue<double>(); }

std::optional<std::string> KRBuffer::readStringWithLength(std::int64_t n)
{
    std::lock_guard lock(mutex_);
    auto bytes = readRawData(n);
    if (!bytes) return std::nullopt;
    const auto end = std::find(bytes->begin(), bytes->end(), std::uint8_t{0});
    const auto count = static_cast<std::size_t>(end - bytes->begin());
    if (!isValidUTF8(bytes->data(), count)) return std::nullopt;
    return std::string(bytes->begin(), end);
}

std::optional<std::string> KRBuffer::readString()
{
    std::lock_guard lock(mutex_);
    return readStringWithLength(length_);
}

std::optional<std::string> KRBuffer::readStringTerminatedBy(char c)
{
    std::lock_guard lock(mutex_);
    const std::int64_t offset = readDataLengthTerminatedBy(c);
    if (offset < 0) return std::nullopt;
    return readStringWithLength(offset + 1);
}

std::optional<Data> KRBuffer::readDataWithLength(std::int64_t n) { return readRawData(n); }

std::shared_ptr<KRBuffer> KRBuffer::readBufferWithLength(std::int64_t n)
{
    std::lock_guard lock(mutex_);
    if (n <= 0 || n > length_) return nullptr;
    auto buffer = make(n);
    if (!buffer) return nullptr;
    auto bytes = readRawData(n);
    buffer->writeData(*bytes);
    return buffer;
}

std::optional<Data> KRBuffer::peekDataWithLength(std::int64_t n) const { return peekRawData(n); }

bool isValidUTF8(const std::uint8_t* bytes, std::size_t count)
{
    return platform::isValidUTF8({reinterpret_cast<const char*>(bytes), count});
}

} // namespace kr
