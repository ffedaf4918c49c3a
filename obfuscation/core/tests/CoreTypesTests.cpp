/*
 * Pins down the behaviour of the core value types: binary encodings, the two growable buffers,
 * endpoints, transport names, errors and the log hook. Many tests are tables of rows run through
 * one loop, with SCOPED_TRACE naming the row that failed. Error cases go through failureOf, which
 * turns a thrown error into its message, so exact wording is part of what is checked. Buffer tests
 * use counting to make byte patterns in which lost or reordered bytes show up.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "obfuscation/core/BinaryEncoding.hpp"
#include "obfuscation/core/ByteBuffers.hpp"
#include "obfuscation/core/Endpoints.hpp"
#include "obfuscation/core/TransportKind.hpp"
#include "obfuscation/core/TransportLog.hpp"
#include "obfuscation/core/VpnObfsError.hpp"

namespace obfuscation {
namespace {

// Takes int values so that callers can write plain literals without casting each to a byte.
Data bytes(std::initializer_list<int> values) {
  Data data;
  for (int v : values) data.push_back(static_cast<std::uint8_t>(v));
  return data;
}

// Values wrap at 256, so counting(499, 501) starts with 245, just as the tail of counting(1000)
// does after 501 bytes. That lets a test build the expected remainder of a longer pattern from its
// start offset.
Data counting(std::size_t length, int start = 0) {
  Data data(length);
  for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<std::uint8_t>(start + i);
  return data;
}

// Returns the message of the error f throws, and also checks that its kind is invalidArgument. If
// f throws nothing the result is "no failure", which then mismatches the expected text. Exceptions
// of other types pass through and fail the test.
template <typename F>
std::string failureOf(F&& f) {
  try {
    f();
  } catch (const VpnObfsError& error) {
    EXPECT_EQ(error.kind(), VpnObfsError::Kind::invalidArgument);
    return error.description();
  }
  return "no failure";
}

TEST(BinaryEncoding, HexTable) {
  EXPECT_EQ(BinaryEncoding::hexString(bytes({0x0A, 0xFF})), "0aff");
  EXPECT_EQ(BinaryEncoding::hexString({}), "");
  // An empty failure marks a row that must decode to result; otherwise the row must throw that
  // message. White space around the digits is accepted, "+f" shows that a sign is no digit, and
  // "00zz" that a good first pair does not rescue a bad second one.
  struct Row { std::string text; Data result; std::string failure; };
  const std::vector<Row> rows = {
      {" 0aFF\n", bytes({0x0A, 0xFF}), ""},
      {"", {}, ""},
      {"   ", {}, ""},
      {"abc", {}, "odd-length hex string"},
      {"zz", {}, "invalid hex character sequence"},
      {"+f", {}, "invalid hex character sequence"},
      {"00zz", {}, "invalid hex character sequence"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    if (row.failure.empty()) {
      EXPECT_EQ(BinaryEncoding::decodeHex(row.text), row.result);
    } else {
      EXPECT_EQ(failureOf([&] { BinaryEncoding::decodeHex(row.text); }), row.failure);
    }
  }
}

TEST(BinaryEncoding, Base64Table) {
  // The 24 bits split into the sextets 62, 63, 60 and 1. The first two are the values whose
  // characters differ between the alphabets, so this sample exercises both substitutions.
  const Data sample = bytes({0xFB, 0xFF, 0x01});  // "+/8B" in the standard alphabet
  EXPECT_EQ(BinaryEncoding::base64URLSafeString(sample), "-_8B");
  EXPECT_EQ(BinaryEncoding::decodeBase64("+/8B"), sample);
  EXPECT_EQ(BinaryEncoding::decodeBase64("AQ=="), bytes({0x01}));
  EXPECT_EQ(BinaryEncoding::decodeBase64(""), Data{});
  EXPECT_EQ(BinaryEncoding::decodeBase64URLSafe(" -_8B\n"), sample);
  // The URL-safe decoder also takes the standard alphabet, and below it takes padding as optional.
  EXPECT_EQ(BinaryEncoding::decodeBase64URLSafe("+/8B"), sample);
  EXPECT_EQ(BinaryEncoding::decodeBase64URLSafe("AQ"), bytes({0x01}));
  EXPECT_EQ(BinaryEncoding::decodeBase64URLSafe("AQ=="), bytes({0x01}));
  // The strict form takes neither the URL alphabet, nor missing padding, nor white space.
  for (std::string text : {"-_8B", "AQ", " AQ==", "AQ==\n", "A===", "====", "AQ=A"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(failureOf([&] { BinaryEncoding::decodeBase64(text); }), "unable to decode base64");
  }
  // A single character carries only 6 bits, too few for a byte. "A Q" shows that white space
  // inside the text is refused, though it is trimmed at the ends.
  for (std::string text : {"A", "AQ*=", "A Q"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(failureOf([&] { BinaryEncoding::decodeBase64URLSafe(text); }), "unable to decode base64");
  }
}

TEST(BinaryEncoding, Integers) {
  // The third byte is ignored: the readers take their width from the front of the input and allow
  // more to follow. The nine-byte input below checks the same for 64 bits.
  EXPECT_EQ(BinaryEncoding::readUInt16BigEndian(bytes({0x12, 0x34, 0x56})), 0x1234);
  EXPECT_EQ(BinaryEncoding::readUInt64LittleEndian(bytes({1, 0, 0, 0, 0, 0, 0, 0})), 1u);
  EXPECT_EQ(BinaryEncoding::readUInt64BigEndian(bytes({1, 2, 3, 4, 5, 6, 7, 8, 9})), 0x0102030405060708u);
  EXPECT_EQ(BinaryEncoding::uint16BigEndianBytes(0xABCD), bytes({0xAB, 0xCD}));
  EXPECT_EQ(BinaryEncoding::uint64BigEndianBytes(0x0102030405060708u), bytes({1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(ByteBufferAccumulator, GrowsByDoublingAndKeepsOrder) {
  ByteBufferAccumulator accumulator(0);
  // A requested capacity of 0 is raised to 1, as doubling from 0 would never grow.
  EXPECT_EQ(accumulator.capacity(), 1);
  accumulator.append(Data{});
  EXPECT_EQ(accumulator.data(), Data{});
  accumulator.append(std::uint8_t{0x41});
  accumulator.append(std::string_view("BC"));
  // Three bytes do not fit in 1 or 2, so the capacity doubles twice to 4. Five bytes then need 8,
  // and 105 need 128.
  EXPECT_EQ(accumulator.capacity(), 4);
  accumulator.appendContentsOf(std::vector<std::uint8_t>{0x44, 0x45});
  EXPECT_EQ(accumulator.capacity(), 8);
  accumulator.append(counting(100));
  EXPECT_EQ(accumulator.capacity(), 128);
  EXPECT_EQ(accumulator.count(), 105);
  Data expected = {'A', 'B', 'C', 'D', 'E'};
  const Data tail = counting(100);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(accumulator.data(), expected);
}

TEST(ByteBufferQueue, GrowthFromTinyCapacity) {
  ByteBufferQueue queue(0);
  EXPECT_EQ(queue.capacity(), 1);
  queue.append(counting(5));
  // Doubling runs 1, 2, 4, 8 within a single append, until the five bytes fit.
  EXPECT_EQ(queue.capacity(), 8);
  EXPECT_EQ(queue.peekAll(), counting(5));
}

TEST(ByteBufferQueue, AppendCompactsBeforeGrowing) {
  ByteBufferQueue queue(4096);
  queue.append(counting(4096));
  ASSERT_EQ(queue.read(2000), counting(2000));
  EXPECT_EQ(queue.offset(), 2000);  // 4096 >= 2 * 2000, so nothing moved yet
  // The store is full to its end, but only 2096 bytes are unread. Moving them to the front leaves
  // exactly 2000 free, so the append fits without growth. The pattern starts at 7 so that the new
  // bytes are distinct from a plain continuation, which would start at 0.
  queue.append(counting(2000, 7));
  EXPECT_EQ(queue.capacity(), 4096);
  EXPECT_EQ(queue.offset(), 0);
  EXPECT_EQ(queue.count(), 4096);
  Data expected = counting(4096);
  expected.erase(expected.begin(), expected.begin() + 2000);
  const Data added = counting(2000, 7);
  expected.insert(expected.end(), added.begin(), added.end());
  EXPECT_EQ(queue.peekAll(), expected);
}

TEST(ByteBufferQueue, GrowsWithUnreadBytesStillHeld) {
  ByteBufferQueue queue(16);
  queue.append(counting(16));
  ASSERT_TRUE(queue.read(4));
  queue.append(counting(30, 100));  // 12 unread + 30 need 64
  // 42 bytes are needed, so 16 doubles past 32 to 64. The four bytes already read are not carried
  // over, which is why the offset returns to 0.
  EXPECT_EQ(queue.capacity(), 64);
  EXPECT_EQ(queue.offset(), 0);
  Data expected = counting(12, 4);
  const Data added = counting(30, 100);
  expected.insert(expected.end(), added.begin(), added.end());
  EXPECT_EQ(queue.readAll(), expected);
  // Reading everything empties the queue but keeps the grown capacity.
  EXPECT_EQ(queue.capacity(), 64);
  EXPECT_TRUE(queue.isEmpty());
}

TEST(ByteBufferQueue, ReadCompactsPastHalf) {
  struct Row { std::int64_t held; std::int64_t read; std::int64_t offsetAfter; };
  // The rows sit on both sides of two limits. Of 1000 bytes, reading 500 is exactly half and moves
  // nothing, while 501 compacts. Of 10000, reading 4097 is still under half but compacts too,
  // because the offset has passed 4096.
  const std::vector<Row> rows = {{1000, 500, 500}, {1000, 501, 0}, {10000, 4096, 4096}, {10000, 4097, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.held << " held, " << row.read << " read");
    ByteBufferQueue queue(row.held);
    queue.append(counting(row.held));
    ASSERT_EQ(queue.read(row.read), counting(row.read));
    EXPECT_EQ(queue.offset(), row.offsetAfter);
    EXPECT_EQ(queue.capacity(), row.held);
    EXPECT_EQ(queue.peekAll(), counting(row.held - row.read, static_cast<int>(row.read)));
  }
}

TEST(ByteBufferQueue, ShortPeeksAndDiscards) {
  ByteBufferQueue queue(8);
  // Zero bytes can be peeked even from an empty queue: the result is an empty value, not nullopt,
  // which stands for too few bytes.
  EXPECT_EQ(queue.peek(0), Data{});
  queue.append(counting(4));
  EXPECT_EQ(queue.peek(5), std::nullopt);
  // A read that asks for too much is all or nothing, so the four bytes are still there afterwards.
  EXPECT_EQ(queue.read(5), std::nullopt);
  EXPECT_EQ(queue.count(), 4);
  EXPECT_EQ(queue.peek(2), counting(2));
  queue.discard(1);
  EXPECT_EQ(queue.peekAll(), counting(3, 1));
  // Unlike read, discard accepts a count beyond what is held: it drops the three remaining bytes
  // and resets the offset.
  queue.discard(100);
  EXPECT_TRUE(queue.isEmpty());
  EXPECT_EQ(queue.offset(), 0);
  queue.append(counting(3));
  queue.removeAll();
  EXPECT_TRUE(queue.isEmpty());
  EXPECT_EQ(queue.readAll(), Data{});
  EXPECT_EQ(queue.capacity(), 8);
}

TEST(NetworkEndpoint, ParsingTable) {
  // An empty failure marks a row that must parse to host and port; otherwise the row must throw
  // that message. The failing rows separate well-formed text with a bad value, such as "h:65536",
  // from text that cannot be split or read at all, such as "server:1 " with its trailing space. A
  // number beyond 64 bits belongs to the second group. Host text is not trimmed or checked beyond
  // being non-empty, as " h :1" shows.
  struct Row { std::string text; std::string host; std::int64_t port; std::string failure; };
  const std::vector<Row> rows = {
      {"server:443", "server", 443, ""},
      {"[2001:db8::1]:443", "2001:db8::1", 443, ""},
      {"2001:db8::1:443", "2001:db8::1", 443, ""},
      {"::1:443", "::1", 443, ""},
      {"[fe80::1%eth0]:22", "fe80::1%eth0", 22, ""},
      {"h:0", "h", 0, ""},
      {"h:65535", "h", 65535, ""},
      {"h:+80", "h", 80, ""},
      {" h :1", " h ", 1, ""},
      {"h:65536", "", 0, "port 65536 is out of range"},
      {"h:-1", "", 0, "port -1 is out of range"},
      {"a:99999", "", 0, "port 99999 is out of range"},
      {":80", "", 0, "host must not be empty"},
      {"[]:80", "", 0, "host must not be empty"},
      {"", "", 0, "endpoint must not be empty"},
      {"[::1]", "", 0, "invalid endpoint '[::1]'"},
      {"[::1]443", "", 0, "invalid endpoint '[::1]443'"},
      {"[::1", "", 0, "invalid endpoint '[::1'"},
      {"server:", "", 0, "invalid endpoint 'server:'"},
      {"server", "", 0, "invalid endpoint 'server'"},
      {"server:abc", "", 0, "invalid endpoint 'server:abc'"},
      {"server:1 ", "", 0, "invalid endpoint 'server:1 '"},
      {"h:+", "", 0, "invalid endpoint 'h:+'"},
      {"h:99999999999999999999", "", 0, "invalid endpoint 'h:99999999999999999999'"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    if (row.failure.empty()) {
      EXPECT_EQ(NetworkEndpoint::parsing(row.text), (NetworkEndpoint{row.host, row.port}));
    } else {
      EXPECT_EQ(failureOf([&] { NetworkEndpoint::parsing(row.text); }), row.failure);
    }
  }
}

TEST(NetworkEndpoint, TextFormAndValidation) {
  EXPECT_EQ(NetworkEndpoint::formatted("127.0.0.1", 1080), "127.0.0.1:1080");
  EXPECT_EQ(NetworkEndpoint::formatted("2001:db8::1", 443), "[2001:db8::1]:443");
  EXPECT_EQ(NetworkEndpoint::formatted("::1", 8080), "[::1]:8080");
  // A host that already has brackets is not wrapped a second time.
  EXPECT_EQ(NetworkEndpoint::formatted("[::1]", 8080), "[::1]:8080");
  EXPECT_EQ((ListenAddress{"::", 0}).text(), "[::]:0");
  EXPECT_EQ(failureOf([] { ListenAddress::make("", 1); }), "listen host must not be empty");
  EXPECT_EQ(failureOf([] { ListenAddress::make("h", 70000); }), "listen port 70000 is out of range");
  EXPECT_EQ(failureOf([] { NetworkEndpoint::make("h", 70000); }), "port 70000 is out of range");
  // The host is kept as passed.
  EXPECT_EQ(NetworkEndpoint::make(" x ", 0).host, " x ");
  // Three entries with one duplicate leave two, which needs the std::hash specialization and
  // operator== to agree on equal endpoints.
  std::unordered_set<NetworkEndpoint> set = {{"a", 1}, {"a", 1}, {"a", 2}};
  EXPECT_EQ(set.size(), 2u);
}

TEST(CoreTypes, JSONForms) {
  EXPECT_EQ(toJSON(NetworkEndpoint{"h", 5}).dump(), R"({"host":"h","port":5})");
  // Keys are found by name, so their order in the input does not matter. The empty host and port
  // -3 show that decoding does not apply the checks of make.
  EXPECT_EQ(listenAddressFromJSON(nlohmann::ordered_json::parse(R"({"port":-3,"host":""})")),
            (ListenAddress{"", -3}));
  const ReadyOutput ready{"ready", TransportKind::meekLite, "127.0.0.1", 4000};
  const auto json = toJSON(ready);
  // The whole string is compared, so a change in key order fails this test as well as a change in
  // a value.
  EXPECT_EQ(json.dump(), R"({"status":"ready","transport":"meek_lite","socksBind":"127.0.0.1","socksPort":4000})");
  EXPECT_EQ(readyOutputFromJSON(json), ready);
  auto unknown = json;
  // This spelling is accepted by transportKindParsing but is not a raw name, so decoding must
  // throw.
  unknown["transport"] = "meek-lite";
  EXPECT_ANY_THROW(readyOutputFromJSON(unknown));
}

TEST(TransportKind, Names) {
  std::vector<std::string> names;
  for (auto kind : allTransportKinds) names.push_back(rawValue(kind));
  // Fixes both the spelling of each name and the order of allTransportKinds.
  EXPECT_EQ(names, (std::vector<std::string>{"obfs2", "obfs3", "obfs4", "scramblesuit", "meek_lite"}));
  EXPECT_EQ(transportKindFromRawValue("OBFS4"), std::nullopt);
  EXPECT_EQ(transportKindFromRawValue("meek-lite"), std::nullopt);
  EXPECT_EQ(transportKindFromRawValue("scramblesuit"), TransportKind::scrambleSuit);
  EXPECT_EQ(transportKindParsing("OBFS4"), TransportKind::obfs4);
  EXPECT_EQ(transportKindParsing("Meek-Lite"), TransportKind::meekLite);
  EXPECT_EQ(transportKindParsing("meeklite"), TransportKind::meekLite);
  EXPECT_EQ(transportKindParsing("ScrambleSuit"), TransportKind::scrambleSuit);
  EXPECT_EQ(failureOf([] { transportKindParsing("obfs5"); }), "unsupported transport 'obfs5'");
  // Case is ignored but white space is not trimmed, and the message quotes the text as it was
  // given.
  EXPECT_EQ(failureOf([] { transportKindParsing(" obfs4"); }), "unsupported transport ' obfs4'");
}

TEST(CoreTypes, ErrorDescriptionsAndLog) {
  EXPECT_EQ(VpnObfsError::cancelled().description(), "operation cancelled");
  EXPECT_EQ(VpnObfsError::io("connection closed").description(), "connection closed");
  std::vector<std::pair<corvantis::LogLevel, std::string>> lines;
  // The sink holds a reference to lines, which must therefore outlive log.
  TransportLog log{[&](corvantis::LogLevel level, const std::string& text) { lines.emplace_back(level, text); }};
  log.warning("w");
  log.debug("d");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::make_pair(corvantis::LogLevel::warning, std::string("w")));
  EXPECT_EQ(lines[1], std::make_pair(corvantis::LogLevel::debug, std::string("d")));
}

}  // namespace
}  // namespace obfuscation
