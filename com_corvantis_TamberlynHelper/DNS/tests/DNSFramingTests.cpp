#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "com_corvantis_TamberlynHelper/DNS/TCPDNSLengthDecoder.hpp"
#include "com_corvantis_TamberlynHelper/DNS/TCPDNSLengthEncoder.hpp"

namespace tamberlyn::helper::dns {
namespace {

// Feeds the reads one after another into one accumulating buffer, as a connection does.
struct Stream {
  TCPDNSLengthDecoder decoder;
  DNSMessageBuffer accumulated;
  std::vector<Data> messages;
  std::vector<std::size_t> emittedAfterRead;  // how many messages each read produced

  void feed(const Data& read) {
    accumulated.writeBytes(read);
    auto out = decoder.decode(accumulated);
    accumulated.discardReadBytes();
    emittedAfterRead.push_back(out.size());
    for (auto& message : out) {
      EXPECT_EQ(message.readerIndex(), 0u);
      messages.push_back(message.readableData());
    }
  }
};

TEST(TCPDNSFraming, DecodesSplitAndJoinedReads) {
  Data m1(5, 0x11), m2(300, 0x22);
  auto frame = [](const Data& m) {
    Data out{static_cast<std::uint8_t>(m.size() >> 8), static_cast<std::uint8_t>(m.size())};
    out.insert(out.end(), m.begin(), m.end());
    return out;
  };
  Data f1 = frame(m1), f2 = frame(m2);
  Data both = f1;
  both.insert(both.end(), f2.begin(), f2.end());

  struct {
    const char* title;
    std::vector<Data> reads;
    std::vector<Data> messages;
    std::vector<std::size_t> perRead;
    std::size_t leftOver;
  } cases[] = {
      {"one byte waits", {{0x00}}, {}, {0}, 1},
      {"empty frame", {{0x00, 0x00}}, {{}}, {1}, 0},
      {"two frames in one read", {both}, {m1, m2}, {2}, 0},
      {"length bytes split", {{0x00}, {0x05, 0x11, 0x11, 0x11, 0x11, 0x11}}, {m1}, {0, 1}, 0},
      {"body split", {Data(f2.begin(), f2.begin() + 100), Data(f2.begin() + 100, f2.end())}, {m2}, {0, 1}, 0},
      {"frame and a half",
       {Data(both.begin(), both.begin() + 10), Data(both.begin() + 10, both.end())},
       {m1, m2},
       {1, 1},
       0},
      {"incomplete frame stays", {Data(f2.begin(), f2.end() - 1)}, {}, {0}, f2.size() - 1},
  };
  for (const auto& c : cases) {
    Stream stream;
    for (const auto& read : c.reads) stream.feed(read);
    EXPECT_EQ(stream.messages, c.messages) << c.title;
    EXPECT_EQ(stream.emittedAfterRead, c.perRead) << c.title;
    EXPECT_EQ(stream.accumulated.readableBytes(), c.leftOver) << c.title;
  }

  // Byte by byte: each frame comes out once, when its last byte arrives.
  Stream slow;
  for (std::uint8_t byte : both) slow.feed({byte});
  EXPECT_EQ(slow.messages, (std::vector<Data>{m1, m2}));
  EXPECT_EQ(slow.emittedAfterRead[f1.size() - 1], 1u);
  EXPECT_EQ(slow.emittedAfterRead.back(), 1u);
}

TEST(TCPDNSFraming, UnfinishedFrameAtTheEndOfTheStreamIsLeftAlone) {
  TCPDNSLengthDecoder decoder;
  EXPECT_EQ(decoder.lengthFieldLength, 2);
  DNSMessageBuffer buffer(Data{0x00, 0x03, 0xAA});
  EXPECT_TRUE(decoder.decodeLast(buffer).empty());
  EXPECT_EQ(buffer.readerIndex(), 0u);
  EXPECT_EQ(buffer.readableBytes(), 3u);
}

TEST(TCPDNSFraming, EncodesTheLengthThenTheBytes) {
  TCPDNSLengthEncoder encoder;
  Data message(29);
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i);
  DNSMessageBuffer in(message);
  in.moveReaderIndex(0);
  DNSMessageBuffer out;
  encoder.encode(in, out);
  Data expected{0x00, 0x1D};
  expected.insert(expected.end(), message.begin(), message.end());
  EXPECT_EQ(out.allBytes(), expected);

  // Only the readable bytes count.
  DNSMessageBuffer partlyRead(Data{1, 2, 3});
  partlyRead.moveReaderIndex(1);
  DNSMessageBuffer framed;
  encoder.encode(partlyRead, framed);
  EXPECT_EQ(framed.allBytes(), (Data{0x00, 0x02, 2, 3}));

  // The largest message that fits, and one byte more.
  DNSMessageBuffer largest(Data(0xFFFF, 7)), tooLong(Data(0x10000, 7));
  DNSMessageBuffer sink;
  encoder.encode(largest, sink);
  EXPECT_EQ(sink.writerIndex(), 0xFFFFu + 2);
  DNSMessageBuffer untouched;
  EXPECT_THROW(encoder.encode(tooLong, untouched), std::length_error);
  EXPECT_EQ(untouched.writerIndex(), 0u);

  // Encoded and decoded again, byte for byte.
  TCPDNSLengthDecoder decoder;
  auto back = decoder.decode(sink);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].allBytes(), largest.allBytes());
}

}  // namespace
}  // namespace tamberlyn::helper::dns
