#include "helper-networking/Buffer/KRBuffer.hpp"
#include "helper-networking/Buffer/KRLog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using kr::Data;
using kr::KRBuffer;

// An allocation that cannot be had returns null under the address sanitizer too, as it does
// in a plain build, so the allocation-failure case runs in both.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// Collects the KR log lines for the life of a test.
class LogCapture {
public:
    LogCapture()
    {
        previous_ = kr::setKRLogSink([this](const std::string& line) { lines.push_back(line); });
    }
    ~LogCapture() { kr::setKRLogSink(previous_); }
    std::vector<std::string> lines;

private:
    std::function<void(const std::string&)> previous_;
};

Data bytes(std::initializer_list<int> values)
{
    Data data;
    for (int v : values) data.push_back(static_cast<std::uint8_t>(v));
    return data;
}

} // namespace

TEST(KRBuffer, WrapsAroundAndKeepsOrder)
{
    auto buffer = KRBuffer::make(8);
    ASSERT_TRUE(buffer->writeData(bytes({1, 2, 3, 4, 5, 6})));
    EXPECT_EQ(buffer->readRawData(4), bytes({1, 2, 3, 4}));
    ASSERT_TRUE(buffer->writeData(bytes({7, 8, 9, 10, 11})));
    EXPECT_EQ(buffer->length(), 7);
    EXPECT_EQ(buffer->availableLength(), 1);
    EXPECT_EQ(buffer->peekRawData(7), bytes({5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(buffer->rawData(), bytes({5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(buffer->readDataLengthTerminatedBy(9), 4);
    EXPECT_EQ(buffer->readRawData(7), bytes({5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(buffer->length(), 0);
    EXPECT_FALSE(buffer->rawData());
}

TEST(KRBuffer, RefusesWritesThatDoNotFitWhole)
{
    LogCapture log;
    auto buffer = KRBuffer::make(8);
    ASSERT_TRUE(buffer->writeData(bytes({1, 2, 3, 4, 5, 6})));
    EXPECT_FALSE(buffer->writeData(bytes({7, 8, 9})));
    EXPECT_EQ(buffer->rawData(), bytes({1, 2, 3, 4, 5, 6}));
    EXPECT_FALSE(buffer->writeString(""));
    EXPECT_FALSE(buffer->writeRawData("x", 0));
    EXPECT_FALSE(buffer->writeRawData(nullptr, 1));
    // A position inside the data does not let a write run past the capacity.
    EXPECT_FALSE(buffer->writeRawData("abcdefgh", 8, 2));
    EXPECT_EQ(log.lines, std::vector<std::string>(5, "Buffer is full"));

    auto empty = KRBuffer::make(0);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->writeUInt8(1));
    EXPECT_EQ(empty->length(), 0);
}

TEST(KRBuffer, WritesAtAPosition)
{
    struct Case {
        std::int16_t position;
        std::int64_t length;
        Data contents;
    };
    const std::int16_t value = 0x0B0A;  // bytes 0A 0B in memory on little-endian machines
    for (const Case& c : {Case{0, 4, bytes({0x0A, 0x0B, 3, 4})}, Case{4, 6, bytes({1, 2, 3, 4, 0x0A, 0x0B})},
                          Case{-1, 6, bytes({1, 2, 3, 4, 0x0A, 0x0B})}, Case{3, 5, bytes({1, 2, 3, 0x0A, 0x0B})}}) {
        auto buffer = KRBuffer::make(8);
        buffer->writeData(bytes({1, 2, 3, 4}));
        ASSERT_TRUE(buffer->writeInt16(value, c.position)) << c.position;
        EXPECT_EQ(buffer->length(), c.length) << c.position;
        EXPECT_EQ(buffer->rawData(), c.contents) << c.position;
    }
}

TEST(KRBuffer, PositionedWriteAcrossTheWrap)
{
    auto buffer = KRBuffer::make(4);
    buffer->writeData(bytes({1, 2, 3}));
    buffer->removeData(2);
    buffer->writeData(bytes({4, 5}));  // storage: 5 _ 3 4, start at index 2
    ASSERT_TRUE(buffer->writeRawData("\x09\x08", 2, 1));
    EXPECT_EQ(buffer->rawData(), bytes({3, 9, 8}));
    EXPECT_TRUE(buffer->writeUInt8(7));
    EXPECT_EQ(buffer->readRawData(4), bytes({3, 9, 8, 7}));
}

TEST(KRBuffer, TypedValuesInNativeOrder)
{
    auto buffer = KRBuffer::make();
    buffer->writeInt32(1);
    EXPECT_EQ(buffer->rawData(), bytes({1, 0, 0, 0}));
    buffer->removeData(4);

    buffer->writeByte(-2);
    buffer->writeUInt8(200);
    buffer->writeInt16(-300);
    buffer->writeUInt16(60000);
    buffer->writeUInt32(4000000000u);
    buffer->writeInt64(-5);
    buffer->writeUInt64(1ull << 63);
    buffer->writeFloat(0.25f);
    buffer->writeDouble(1.5);
    EXPECT_EQ(buffer->readInt8(), -2);
    EXPECT_EQ(buffer->readUInt8(), 200);
    EXPECT_EQ(buffer->readInt16(), -300);
    EXPECT_EQ(static_cast<std::uint16_t>(buffer->readInt16()), 60000);
    EXPECT_EQ(buffer->readUInt32(), 4000000000u);
    EXPECT_EQ(buffer->readInt64(), -5);
    EXPECT_EQ(buffer->readUInt64(), 1ull << 63);
    EXPECT_EQ(buffer->readFloat(), 0.25f);
    EXPECT_EQ(buffer->readDouble(), 1.5);
    EXPECT_EQ(buffer->length(), 0);
}

TEST(KRBuffer, ShortReadsReturnZeroAndKeepTheBytes)
{
    auto buffer = KRBuffer::make();
    buffer->writeData(bytes({1, 2, 3}));
    EXPECT_EQ(buffer->readInt32(), 0);
    EXPECT_EQ(buffer->readDouble(), 0.0);
    EXPECT_FALSE(buffer->readRawData(4));
    EXPECT_FALSE(buffer->readRawData(0));
    EXPECT_FALSE(buffer->readStringWithLength(0));
    EXPECT_FALSE(buffer->readBufferWithLength(4));
    buffer->removeData(4);
    buffer->removeData(-1);
    EXPECT_EQ(buffer->length(), 3);
}

TEST(KRBuffer, TerminatorAcrossTheWrap)
{
    auto buffer = KRBuffer::make(8);
    buffer->writeData(bytes({0, 0, 0, 0, 0, 0, 0}));
    buffer->removeData(7);
    buffer->writeData(bytes({'\r', '\n'}));  // '\r' at storage index 7, '\n' at index 0
    EXPECT_TRUE(buffer->terminatedWithBytes("\r\n", 2));
    EXPECT_FALSE(buffer->terminatedWithBytes("\n\n", 2));
    EXPECT_FALSE(buffer->terminatedWithBytes("x\r\n", 3));
    EXPECT_FALSE(buffer->terminatedWithBytes(nullptr, 1));
    EXPECT_TRUE(buffer->terminatedWithBytes(nullptr, 0));
}

TEST(KRBuffer, Strings)
{
    auto buffer = KRBuffer::make();
    buffer->writeString("ab\ncd");
    EXPECT_FALSE(buffer->readStringTerminatedBy('x'));
    EXPECT_EQ(buffer->readStringTerminatedBy('\n'), "ab\n");
    EXPECT_EQ(buffer->length(), 2);
    EXPECT_EQ(buffer->readString(), "cd");

    buffer->writeRawData("ab\0cd", 5);
    EXPECT_EQ(buffer->readString(), "ab");  // a NUL ends the text; all five bytes are taken
    EXPECT_EQ(buffer->length(), 0);

    buffer->writeData(bytes({'a', 0xC3, 0x28, 'b'}));
    EXPECT_FALSE(buffer->readString());
    EXPECT_EQ(buffer->length(), 0);

    buffer->writeString("\xE2\x82\xAC!");
    EXPECT_EQ(buffer->readStringWithLength(4), "\xE2\x82\xAC!");
}

TEST(KRBuffer, Utf8Validation)
{
    struct Case {
        const char* text;
        bool valid;
    };
    for (const Case& c : {Case{"plain", true}, Case{"\xC3\xA9", true}, Case{"\xF0\x9F\x98\x80", true},
                          Case{"\xC0\xAF", false}, Case{"\xED\xA0\x80", false}, Case{"\xF4\x90\x80\x80", false},
                          Case{"\xE2\x82", false}, Case{"\x80", false}}) {
        const std::string text = c.text;
        EXPECT_EQ(kr::isValidUTF8(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), c.valid)
            << text;
    }
}

TEST(KRBuffer, CopiesBetweenBuffers)
{
    auto a = KRBuffer::make(16);
    auto b = KRBuffer::make(16);
    a->writeString("hello");
    EXPECT_TRUE(b->writeBuffer(*a));
    EXPECT_EQ(a->length(), 5);
    EXPECT_EQ(b->readString(), "hello");

    auto part = a->readBufferWithLength(3);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->size(), 3);
    EXPECT_EQ(part->readString(), "hel");
    EXPECT_EQ(a->peekDataWithLength(2), (Data{'l', 'o'}));
    EXPECT_EQ(a->readDataWithLength(2), (Data{'l', 'o'}));
    EXPECT_FALSE(b->writeBuffer(*a));  // nothing to copy
}

TEST(KRBuffer, SizesAndAllocationFailure)
{
    EXPECT_EQ(KRBuffer::make()->availableLength(), 65536);
    EXPECT_EQ(KRBuffer::make(-1)->availableLength(), 65536);
    LogCapture log;
    EXPECT_FALSE(KRBuffer::make(std::int64_t{1} << 62));
    EXPECT_EQ(log.lines, std::vector<std::string>{"Buffer memory allocation failed"});
}
