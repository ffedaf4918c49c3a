#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

#include "CorvantisCore/Core/ByteBuffer.hpp"
#include "CorvantisCore/Core/CircularByteBuffer.hpp"
#include "ScriptedSecureSource.hpp"

namespace corvantis {
namespace {

// Gives tests the consuming read, taken under the buffer's lock as the class expects.
template <typename Base>
class Consumable : public Base {
 public:
  Consumable(std::int64_t size) : Base(size, ByteBuffer::Endianness::big) {}
  std::optional<Data> consume(std::int64_t length) {
    Data data(static_cast<std::size_t>(std::max<std::int64_t>(length, 0)));
    auto lock = this->lockForAccess();
    if (!this->read(data.data(), length, false)) return std::nullopt;
    return data;
  }
  // Everything buffered, left in place.
  Data contents() {
    auto all = this->peekData(this->count());
    return all ? *all : Data{};
  }
};

using Linear = Consumable<ByteBuffer>;
using Circular = Consumable<CircularByteBuffer>;

Data bytes(std::initializer_list<int> values) {
  Data data;
  for (int v : values) data.push_back(static_cast<std::uint8_t>(v));
  return data;
}

template <typename Buffer>
class BothBuffers : public ::testing::Test {};
using BufferTypes = ::testing::Types<Linear, Circular>;
TYPED_TEST_SUITE(BothBuffers, BufferTypes);

TYPED_TEST(BothBuffers, FillsToCapacityAndRefusesMore) {
  TypeParam buffer(4);
  EXPECT_TRUE(buffer.write(bytes({1, 2, 3, 4})));
  EXPECT_EQ(buffer.count(), 4);
  EXPECT_FALSE(buffer.write(bytes({5})));
  EXPECT_EQ(buffer.count(), 4);
  EXPECT_TRUE(buffer.write(Data{}));
  EXPECT_EQ(buffer.count(), 4);
}

TYPED_TEST(BothBuffers, PeekLeavesBytesAndRefusesBadLengths) {
  TypeParam buffer(4);
  ASSERT_TRUE(buffer.write(bytes({1, 2, 3, 4})));
  EXPECT_EQ(buffer.peekData(4), bytes({1, 2, 3, 4}));
  EXPECT_EQ(buffer.peekData(4), bytes({1, 2, 3, 4}));
  EXPECT_EQ(buffer.peekData(2), bytes({1, 2}));
  EXPECT_EQ(buffer.peekData(5), std::nullopt);
  EXPECT_EQ(buffer.peekData(0), std::nullopt);
  EXPECT_EQ(buffer.peekData(-1), std::nullopt);
  EXPECT_EQ(buffer.count(), 4);
}

TYPED_TEST(BothBuffers, ReadConsumesInOrderAndRefusesBadLengths) {
  TypeParam buffer(8);
  ASSERT_TRUE(buffer.write(bytes({1, 2, 3, 4, 5})));
  EXPECT_EQ(buffer.consume(0), std::nullopt);
  EXPECT_EQ(buffer.consume(6), std::nullopt);
  EXPECT_EQ(buffer.count(), 5);
  EXPECT_EQ(buffer.consume(2), bytes({1, 2}));
  EXPECT_EQ(buffer.consume(3), bytes({3, 4, 5}));
  EXPECT_EQ(buffer.count(), 0);
  EXPECT_EQ(buffer.peekData(1), std::nullopt);
}

TYPED_TEST(BothBuffers, WriteThatDoesNotFitWritesNothing) {
  TypeParam buffer(8);
  ASSERT_TRUE(buffer.write(bytes({1, 2, 3, 4, 5, 6})));
  EXPECT_FALSE(buffer.write(bytes({7, 8, 9})));
  EXPECT_EQ(buffer.contents(), bytes({1, 2, 3, 4, 5, 6}));
  // An overwrite that would run past the capacity is refused too.
  EXPECT_FALSE(buffer.write(bytes({9, 9, 9, 9}).data(), 4, 5, false));
  EXPECT_EQ(buffer.contents(), bytes({1, 2, 3, 4, 5, 6}));
  EXPECT_FALSE(buffer.write(bytes({9}).data(), -1, 0, true));
  EXPECT_FALSE(buffer.write(bytes({9}).data(), std::numeric_limits<std::int64_t>::max(), 0, true));
  EXPECT_EQ(buffer.contents(), bytes({1, 2, 3, 4, 5, 6}));
}

struct OffsetCase {
  const char* name;
  std::int64_t offset;
  bool linearResult;
  Data linearContents;
  Data circularContents;  // the circular buffer always succeeds here
};

TEST(ByteBufferOffsets, OverwriteExtendOrRefuse) {
  const std::vector<OffsetCase> cases = {
      {"overwrite at start", 0, true, bytes({8, 9, 3, 4}), bytes({8, 9, 3, 4})},
      {"overwrite and extend", 3, true, bytes({1, 2, 3, 8, 9}), bytes({1, 2, 3, 8, 9})},
      {"at the end appends", 4, true, bytes({1, 2, 3, 4, 8, 9}), bytes({1, 2, 3, 4, 8, 9})},
      {"beyond the end", 6, false, bytes({1, 2, 3, 4}), bytes({1, 2, 3, 4, 8, 9})},
      {"negative", -1, false, bytes({1, 2, 3, 4}), bytes({1, 2, 3, 4, 8, 9})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Linear linear(8);
    Circular circular(8);
    ASSERT_TRUE(linear.write(bytes({1, 2, 3, 4})));
    ASSERT_TRUE(circular.write(bytes({1, 2, 3, 4})));
    const Data payload = bytes({8, 9});
    EXPECT_EQ(linear.write(payload.data(), 2, c.offset, false), c.linearResult);
    EXPECT_TRUE(circular.write(payload.data(), 2, c.offset, false));
    EXPECT_EQ(linear.contents(), c.linearContents);
    EXPECT_EQ(circular.contents(), c.circularContents);
  }
}

TEST(ByteBufferWrap, LinearBufferNeverReusesFreedSpace) {
  Linear buffer(8);
  ASSERT_TRUE(buffer.write(bytes({1, 2, 3, 4, 5, 6})));
  ASSERT_TRUE(buffer.consume(4));
  EXPECT_FALSE(buffer.write(bytes({7, 8, 9})));
  EXPECT_EQ(buffer.count(), 2);
  EXPECT_TRUE(buffer.write(bytes({7, 8})));
  EXPECT_EQ(buffer.endIndex(), 8);
  EXPECT_EQ(buffer.contents(), bytes({5, 6, 7, 8}));
}

TEST(ByteBufferWrap, CircularBufferWrapsAppendsAndReads) {
  Circular buffer(8);
  ASSERT_TRUE(buffer.write(bytes({1, 2, 3, 4, 5, 6})));
  ASSERT_TRUE(buffer.consume(4));
  EXPECT_TRUE(buffer.write(bytes({7, 8, 9, 10, 11})));
  EXPECT_EQ(buffer.startIndex(), 4);
  EXPECT_EQ(buffer.endIndex(), 3);
  EXPECT_EQ(buffer.count(), 7);
  EXPECT_EQ(buffer.peekData(7), bytes({5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(buffer.consume(7), bytes({5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(buffer.startIndex(), 3);
  EXPECT_EQ(buffer.count(), 0);
}

TEST(ByteBufferWrap, CircularOverwriteAcrossTheSeam) {
  Circular buffer(8);
  ASSERT_TRUE(buffer.write(bytes({0, 0, 0, 0, 0, 0})));
  ASSERT_TRUE(buffer.consume(6));
  ASSERT_TRUE(buffer.write(bytes({1, 2, 3, 4, 5})));  // storage 6,7,0,1,2
  const Data payload = bytes({8, 9, 10});
  ASSERT_TRUE(buffer.write(payload.data(), 3, 1, false));  // storage 7,0,1
  EXPECT_EQ(buffer.contents(), bytes({1, 8, 9, 10, 5}));
  EXPECT_EQ(buffer.count(), 5);
  EXPECT_EQ(buffer.endIndex(), 3);
}

TEST(ByteBufferWrap, CircularFullAndEndingExactlyAtTheStorageEnd) {
  Circular buffer(4);
  ASSERT_TRUE(buffer.write(bytes({1, 2, 3, 4})));
  EXPECT_EQ(buffer.endIndex(), 0);
  EXPECT_EQ(buffer.startIndex(), 0);
  EXPECT_FALSE(buffer.write(bytes({5})));
  EXPECT_EQ(buffer.consume(4), bytes({1, 2, 3, 4}));
  EXPECT_EQ(buffer.startIndex(), 0);
  ASSERT_TRUE(buffer.write(bytes({5, 6, 7})));
  ASSERT_TRUE(buffer.consume(3));
  EXPECT_TRUE(buffer.write(bytes({8, 9, 10, 11})));
  EXPECT_EQ(buffer.contents(), bytes({8, 9, 10, 11}));
  EXPECT_EQ(buffer.startIndex(), 3);
  EXPECT_EQ(buffer.endIndex(), 3);
}

TEST(ByteBufferRandom, WritesSecureRandomBytesOnlyWhenTheyFit) {
  Linear buffer(4);
  EXPECT_TRUE(buffer.writeSecureRandomBytes(0));
  EXPECT_EQ(buffer.count(), 0);
  EXPECT_FALSE(buffer.writeSecureRandomBytes(-1));
  EXPECT_TRUE(buffer.writeSecureRandomBytes(3));
  EXPECT_EQ(buffer.count(), 3);
  EXPECT_FALSE(buffer.writeSecureRandomBytes(2));
  EXPECT_EQ(buffer.count(), 3);
}

TEST(ByteBufferRandom, FailingGeneratorWritesNothing) {
  testing::ScriptedSecureSource failing({}, true);
  Linear buffer(8);
  EXPECT_FALSE(buffer.writeSecureRandomBytes(4));
  EXPECT_EQ(buffer.count(), 0);
}

TEST(ByteBufferBasics, EndiannessIsRecordedAndHostIsLittle) {
  EXPECT_EQ(ByteBuffer::hostEndianness(), ByteBuffer::Endianness::little);
  EXPECT_EQ(ByteBuffer::endiannessHost(), ByteBuffer::hostEndianness());
  ByteBuffer big(1, ByteBuffer::Endianness::big);
  CircularByteBuffer little(1, ByteBuffer::Endianness::little);
  EXPECT_EQ(big.endianness(), ByteBuffer::Endianness::big);
  EXPECT_EQ(little.endianness(), ByteBuffer::Endianness::little);
}

TEST(ByteBufferBasics, SizeBelowOneStopsTheProgram) {
  EXPECT_DEATH(ByteBuffer(0, ByteBuffer::Endianness::big), "Invalid ByteBuffer size");
  EXPECT_DEATH(CircularByteBuffer(-5, ByteBuffer::Endianness::big), "Invalid ByteBuffer size");
}

TEST(ByteBufferBasics, ConcurrentAppendsAreSerialised) {
  constexpr int kThreads = 4;
  constexpr int kWrites = 2000;
  CircularByteBuffer buffer(kThreads * kWrites, ByteBuffer::Endianness::big);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&buffer, t] {
      for (int i = 0; i < kWrites; ++i) buffer.write(Data{static_cast<std::uint8_t>(t)});
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(buffer.count(), kThreads * kWrites);
  auto all = buffer.peekData(kThreads * kWrites);
  ASSERT_TRUE(all);
  std::vector<int> perThread(kThreads);
  for (auto byte : *all) ++perThread.at(byte);
  for (int count : perThread) EXPECT_EQ(count, kWrites);
}

}  // namespace
}  // namespace corvantis
