#pragma once

// A circular byte queue of fixed capacity, safe across threads. Values go in and out in the
// machine's byte order. A write that does not fit is refused whole; a read of more than is
// stored returns nothing (or 0) and removes nothing.
//
// Every operation holds the buffer's own lock for its whole run, so composite operations
// (readStringTerminatedBy, rawData) are atomic; a sequence of calls is not.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kr {

using Data = std::vector<std::uint8_t>;

class KRBuffer {
public:
    static constexpr std::int64_t defaultSize = 65536;

    // A negative size means the default. Nothing (after the log line "Buffer memory
    // allocation failed") when the storage cannot be had.
    static std::shared_ptr<KRBuffer> make(std::int64_t size = defaultSize);
    ~KRBuffer();
    KRBuffer(const KRBuffer&) = delete;
    KRBuffer& operator=(const KRBuffer&) = delete;

    // Writes at a logical position; a position outside the stored data appends.
    bool writeRawData(const void* bytes, std::int64_t size, std::int64_t position);
    bool writeRawData(const void* bytes, std::int64_t size);
    std::optional<Data> readRawData(std::int64_t n);
    std::optional<Data> peekRawData(std::int64_t n) const;
    std::optional<Data> rawData() const;
    void removeData(std::int64_t n);
    std::int64_t length() const;
    std::int64_t availableLength() const;
    std::int64_t size() const { return size_; }
    bool terminatedWithBytes(const void* bytes, std::int32_t count) const;
    std::int64_t readDataLengthTerminatedBy(char c) const;

    bool writeByte(std::int8_t value);
    bool writeInt8(std::int8_t value);
    bool writeUInt8(std::uint8_t value);
    bool writeInt16(std::int16_t value);
    bool writeUInt16(std::uint16_t value);
    bool writeInt16(std::int16_t value, std::int16_t position);
    bool writeInt32(std::int32_t value);
    bool writeUInt32(std::uint32_t value);
    bool writeInt64(std::int64_t value);
    bool writeUInt64(std::uint64_t value);
    bool writeFloat(float value);
    bool writeDouble(double value);
    bool writeString(const std::string& value);
    bool writeData(const Data& value);
    bool writeBuffer(const KRBuffer& other);

    std::int8_t readByte();
    std::int8_t readInt8();
    std::uint8_t readUInt8();
    std::int16_t readInt16();
    std::int32_t readInt32();
    std::uint32_t readUInt32();
    std::int64_t readInt64();
    std::uint64_t readUInt64();
    float readFloat();
    double readDouble();

    // UTF-8 up to the first NUL; nothing for invalid text (whose bytes are still removed).
    std::optional<std::string> readStringWithLength(std::int64_t n);
    std::optional<std::string> readString();
    // Up to and including the first `c`; nothing, and nothing removed, without one.
    std::optional<std::string> readStringTerminatedBy(char c);
    std::optional<Data> readDataWithLength(std::int64_t n);
    std::shared_ptr<KRBuffer> readBufferWithLength(std::int64_t n);
    std::optional<Data> peekDataWithLength(std::int64_t n) const;

private:
    KRBuffer(std::unique_ptr<std::uint8_t[]> storage, std::int64_t size);
    void copyOut(std::int64_t from, std::int64_t n, std::uint8_t* to) const;  // under the lock
    template <typename T> bool appendValue(T value);
    template <typename T> T readValue();

    mutable std::recursive_mutex mutex_;
    std::unique_ptr<std::uint8_t[]> rawData_;
    const std::int64_t size_;
    std::int64_t startIndex_ = 0;
    std::int64_t endIndex_ = 0;
    std::int64_t length_ = 0;
};

// Whether `bytes` are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool isValidUTF8(const std::uint8_t* bytes, std::size_t count);

} // namespace kr
