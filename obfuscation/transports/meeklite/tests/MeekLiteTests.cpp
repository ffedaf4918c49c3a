/*
 * Exercises the meek_lite client from the bottom up: URL and front parsing, the session's buffers,
 * the response reader, one exchange with its retries, then the poll worker and the channel over
 * it. Most tests replace the network with a connector that hands out in-memory channels, either
 * replaying fixed answers or echoing the request; the last one uses a real loopback listener.
 * Tests with several threads sleep briefly so that another thread can park before the next step,
 * which makes the order of those sleeps part of the test. Error cases compare the whole
 * description, so a reworded message breaks them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "obfuscation/core/VpnObfsError.hpp"
#include "obfuscation/io/Connections.hpp"
#include "obfuscation/transports/meeklite/MeekLiteTransport.hpp"

namespace obfuscation {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The initializer runs before the tests do. With SIGPIPE ignored, writing to a socket whose peer
// has gone fails with an error instead of ending the test process.
const bool sigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

Data bytes(std::string_view s) { return Data(s.begin(), s.end()); }
std::string text(const Data& d) { return std::string(d.begin(), d.end()); }

// Gives the description of the VpnObfsError that f throws, or an empty string when f returns, so
// comparing with an empty string asserts success. An exception of another type passes through and
// fails the test.
template <typename F>
std::string errorOf(F&& f) {
  try {
    f();
  } catch (const VpnObfsError& error) {
    return error.description();
  }
  return "";
}

// Shortens only the pause between attempts. The other timings stay at their defaults, and the
// tests that expect ten attempts, or "/10" in a log line, rely on the default maxRetries.
MeekLiteTimingPolicy quickPolicy() {
  MeekLiteTimingPolicy policy;
  policy.retryDelay = 0.01;
  return policy;
}

// ---- profile ----

TEST(MeekLiteProfile, ParsesURLAndFront) {
  // connectHost and connectPort say where the connection goes, while hostHeader and target go into
  // the request. Keeping them apart is what lets a front change the first pair and leave the
  // second alone.
  struct Case {
    std::string url;
    std::optional<std::string> front;
    std::string connectHost;
    std::int64_t connectPort;
    std::string hostHeader;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"HTTPS://meek.example.com", std::nullopt, "meek.example.com", 443, "meek.example.com", "/"},
      {"HtTp://meek.example.com/p", std::nullopt, "meek.example.com", 80, "meek.example.com", "/p"},
      {"http://meek.example.com:80/", std::nullopt, "meek.example.com", 80, "meek.example.com:80", "/"},
      {"https://h/a%20b?x=1&y", std::nullopt, "h", 443, "h", "/a%20b?x=1&y"},
      {"https://h/path?", std::nullopt, "h", 443, "h", "/path"},
      {"https://[2001:db8::1]/", std::nullopt, "2001:db8::1", 443, "[2001:db8::1]", "/"},
      {"https://[2001:db8::1]:8443/", std::nullopt, "2001:db8::1", 8443, "[2001:db8::1]:8443", "/"},
      {"https://meek.example.com/", std::string("cdn.example.net"), "cdn.example.net", 443, "meek.example.com", "/"},
      {"https://h/", std::string("cdn:8443"), "cdn", 8443, "h", "/"},
      {"https://h/", std::string("cdn:+443"), "cdn", 443, "h", "/"},
      {"https://h/", std::string("cdn:abc"), "cdn:abc", 443, "h", "/"},
      {"https://h/", std::string("cdn:"), "cdn:", 443, "h", "/"},
      {"https://h/", std::string("2001:db8::2"), "2001:db8::2", 443, "h", "/"},
      {"https://h/", std::string("[2001:db8::2]"), "2001:db8::2", 443, "h", "/"},
      {"https://h/", std::string("[2001:db8::2]:443"), "2001:db8::2", 443, "h", "/"},
      {"https://h:9/", std::string(""), "h", 9, "h:9", "/"},
      {"https://h:/", std::nullopt, "h", 443, "h", "/"},
      {"https://[fe80::1%25eth0]/", std::nullopt, "fe80::1%eth0", 443, "[fe80::1%eth0]", "/"},
      {"https://user:secret@h/", std::nullopt, "h", 443, "h", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " front " + c.front.value_or("-"));
    const MeekLiteProfile profile(c.url, c.front);
    EXPECT_EQ(profile.connectHost, c.connectHost);
    EXPECT_EQ(profile.connectPort, c.connectPort);
    EXPECT_EQ(profile.hostHeader, c.hostHeader);
    EXPECT_EQ(profile.requestTarget, c.target);
    EXPECT_EQ(profile.urlString, c.url);
    if (c.front && c.front->empty()) {
      EXPECT_FALSE(profile.front.has_value());
    }
  }
}

TEST(MeekLiteProfile, RejectsBadOptions) {
  const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> cases = {
      {"", std::nullopt, "meek_lite --url is required"},
      {"ftp://h/", std::nullopt, "meek_lite URL scheme must be http or https"},
      {"ftp://h/", std::string("[bad"), "meek_lite URL scheme must be http or https"},
      {"https:///path", std::nullopt, "malformed meek_lite URL"},
      {"not a url", std::nullopt, "malformed meek_lite URL"},
      {"https://h:70000/", std::nullopt, "malformed meek_lite URL"},
      // A decoded host goes into the Host header: nothing that could split the request.
      {"https://evil%0D%0AX-Injected:1/", std::nullopt, "malformed meek_lite URL"},
      {"https://a%20b/", std::nullopt, "malformed meek_lite URL"},
      {"https://a%40b/", std::nullopt, "malformed meek_lite URL"},
      {"https://a%2Fb/", std::nullopt, "malformed meek_lite URL"},
      {"https://h/", std::string("cdn:0"), "invalid meek_lite front port '0'"},
      {"https://h/", std::string("cdn:70000"), "invalid meek_lite front port '70000'"},
      {"https://h/", std::string("[::1]x"), "invalid meek_lite front '[::1]x'"},
      {"https://h/", std::string("[::1]:"), "invalid meek_lite front '[::1]:'"},
      {"https://h/", std::string("[::1]:0"), "invalid meek_lite front '[::1]:0'"},
      {"https://h/", std::string("[::1"), "invalid meek_lite front '[::1'"},
  };
  for (const auto& [url, front, message] : cases) {
    SCOPED_TRACE(url);
    try {
      MeekLiteProfile profile(url, front);
      // Reached only when the constructor did not throw. The failure is not fatal, so the
      // remaining rows still run.
      ADD_FAILURE() << "accepted";
    } catch (const VpnObfsError& error) {
      EXPECT_EQ(error.kind(), VpnObfsError::Kind::invalidArgument);
      EXPECT_EQ(error.description(), message);
    }
  }
}

// The description ends up in the worker's and the exchange's log lines, so the user name and
// password must not appear in it, although urlString keeps the URL as given.
TEST(MeekLiteProfile, RemoteDescriptionLeavesOutUserInfo) {
  EXPECT_EQ(MeekLiteProfile("https://h/x", std::nullopt).remoteDescription(), "meek_lite:https://h/x");
  EXPECT_EQ(MeekLiteProfile("https://h/x", std::string("cdn")).remoteDescription(), "meek_lite:cdn:https://h/x");
  EXPECT_EQ(MeekLiteProfile("https://user:secret@h/x", std::nullopt).remoteDescription(), "meek_lite:https://h/x");
}

// ---- session state ----

TEST(MeekLiteSessionState, ReadsTakeWhatIsBuffered) {
  MeekLiteSessionState state;
  state.appendInbound(bytes("0123456789"));
  // A read of length 0 returns at once and takes nothing: the next read still starts at "0".
  EXPECT_TRUE(state.read(0).empty());
  EXPECT_EQ(text(state.read(4)), "0123");
  EXPECT_EQ(text(state.read(10)), "456789");
  state.appendInbound(bytes("abc"));
  state.close();
  // Closing does not discard what has already arrived. The buffered bytes are handed out first,
  // and only then does a read return empty, which means the end.
  EXPECT_EQ(text(state.read(10)), "abc");
  EXPECT_TRUE(state.read(10).empty());
}

// The pauses fix the order in which the two readers park. One append of four bytes then serves
// both: the first takes the two it asked for, and the second, which asked for up to five, gets the
// remaining two instead of waiting for more.
TEST(MeekLiteSessionState, ParkedReadersAreServedInOrder) {
  MeekLiteSessionState state;
  auto first = std::async(std::launch::async, [&] { return state.read(2); });
  std::this_thread::sleep_for(50ms);
  auto second = std::async(std::launch::async, [&] { return state.read(5); });
  std::this_thread::sleep_for(50ms);
  state.appendInbound(bytes("wxyz"));
  EXPECT_EQ(text(first.get()), "wx");
  EXPECT_EQ(text(second.get()), "yz");
}

TEST(MeekLiteSessionState, SeventeenthWriteParksUntilTaken) {
  MeekLiteSessionState state;
  // The limit counts chunks and not bytes: sixteen writes of one byte each fill the queue.
  for (int i = 0; i < 16; ++i) state.write(Data{static_cast<std::uint8_t>(i)});
  std::atomic<bool> done = false;
  auto writer = std::async(std::launch::async, [&] {
    state.write(Data{16});
    done = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done);
  // Taking the queue empties it in one go, oldest chunk first, and that makes room for the parked
  // writer.
  const auto chunks = state.takeOutbound();
  ASSERT_EQ(chunks.size(), 16u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(chunks[i], Data{static_cast<std::uint8_t>(i)});
  // Waiting for the writer first ensures that its chunk is queued before the second take, which
  // would otherwise race with it.
  writer.get();
  EXPECT_EQ(state.takeOutbound(), std::vector<Data>{Data{16}});
}

TEST(MeekLiteSessionState, CloseEndsParkedCallsAndLaterWrites) {
  MeekLiteSessionState state;
  // Fills the queue so that the write of the next chunk parks, while the reader parks because
  // nothing has come in.
  for (int i = 0; i < 16; ++i) state.write(Data{1});
  auto reader = std::async(std::launch::async, [&] { return state.read(8); });
  auto writer = std::async(std::launch::async, [&] { return errorOf([&] { state.write(Data{2}); }); });
  std::this_thread::sleep_for(100ms);
  // One close has to release both sides, each in its own way: the reader gets empty data as at the
  // end of a stream, and the writer gets an error because its chunk was not accepted.
  state.close();
  EXPECT_TRUE(reader.get().empty());
  EXPECT_EQ(writer.get(), "closed");
  // An empty write has nothing to lose, so it succeeds even after the close; a write with data
  // fails.
  EXPECT_EQ(errorOf([&] { state.write(Data{}); }), "");
  EXPECT_EQ(errorOf([&] { state.write(Data{1}); }), "closed");
}

TEST(MeekLiteSessionState, WaitForActivityEndsOnWriteOrTimeout) {
  MeekLiteSessionState state;
  const auto start = Clock::now();
  // With nothing queued the wait runs its full 0.1 s and reports false. The check below asks for
  // 90 ms to leave room for timer rounding.
  EXPECT_FALSE(state.waitForActivity(0.1));
  EXPECT_GE(Clock::now() - start, 90ms);
  // A wait that times out must take its waiter away again, or each idle poll of a long session
  // would leave one behind.
  EXPECT_EQ(state.activityWaiterCount(), 0u);

  auto waiting = std::async(std::launch::async, [&] { return state.waitForActivity(5.0); });
  std::this_thread::sleep_for(50ms);
  const auto written = Clock::now();
  state.write(bytes("x"));
  EXPECT_TRUE(waiting.get());
  EXPECT_LT(Clock::now() - written, 1s);
  // A zero wait may end before its waiter is stored; it must still end.
  for (int i = 0; i < 50; ++i) state.waitForActivity(0);
  // The chunk "x" is still queued during the loop above. Once it has been taken there is no
  // activity left, so each further zero wait must report false.
  state.takeOutbound();
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(state.waitForActivity(0));
  EXPECT_EQ(state.activityWaiterCount(), 0u);
}

// ---- response reader ----

// Serves a fixed answer in reads of at most `slice` bytes; records what was written.
class ScriptedChannel final : public MeekLiteTimedChannel {
 public:
  explicit ScriptedChannel(Data answer, std::size_t slice = 4096) : answer_(std::move(answer)), slice_(slice) {}
  Data read(std::int64_t maximumLength, std::optional<double>) override {
    // The smallest of three bounds: what the caller asked for, the slice, and what is left. At the
    // end of the answer n is 0, and the empty Data is what the reader takes for EOF.
    const auto n = std::min({static_cast<std::size_t>(maximumLength), slice_, answer_.size() - at_});
    Data out(answer_.begin() + static_cast<std::ptrdiff_t>(at_), answer_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
    at_ += n;
    return out;
  }
  void write(const Data& data, std::optional<double>) override {
    written.insert(written.end(), data.begin(), data.end());
    // Counts calls rather than bytes, so that a test can check that a request left in a single
    // write.
    ++writes;
  }
  Data read(std::int64_t maximumLength) override { return read(maximumLength, std::nullopt); }
  void write(const Data& data) override { write(data, std::nullopt); }
  void close() override { closed = true; }
  std::string localDescription() const override { return "l"; }
  std::string remoteDescription() const override { return "r"; }
  // How far into the answer the reader has got, which shows whether it read on after it should
  // have stopped.
  std::size_t consumed() const { return at_; }

  Data written;
  int writes = 0;
  bool closed = false;

 private:
  Data answer_;
  std::size_t slice_;
  std::size_t at_ = 0;
};

std::string repeat(std::size_t n, char c = 'a') { return std::string(n, c); }
// Formats a chunk size as the chunked coding wants it, in hexadecimal without a prefix: 40000
// becomes "9c40".
std::string hex(std::size_t n) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%zx", n);
  return buffer;
}

TEST(MeekLiteResponse, ReaderCases) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // status and body count only where error is empty. In the error rows nothing is returned to
  // compare, so status 0 is a filler.
  struct Case {
    std::string name;
    std::string answer;
    std::int64_t status;
    std::string body;   // expected body, when error is empty
    std::string error;
  };
  // The rows pin how the end of the body is found: by chunks when the transfer coding includes
  // chunked, else by a usable Content-Length, else by EOF, so "abc" or -5 as a length means
  // reading to the end. Limits are inclusive: chunks of 40000 and 25536 bytes make exactly 65536
  // and pass, while 40000 and 30000 fail on the second size line, before any of that chunk's data.
  // Likewise 8192 characters of a chunk line fail only for EOF, and 8193 for size.
  const std::vector<Case> cases = {
      {"length 0", ok + "Content-Length: 0\r\n\r\nextra", 200, "", ""},
      {"length at limit", ok + "Content-Length: 65536\r\n\r\n" + repeat(65536), 200, repeat(65536), ""},
      {"length over limit", ok + "Content-Length: 65537\r\n\r\n", 0, "", "meek_lite response body is too large"},
      {"to EOF", ok + "\r\nuntil close", 200, "until close", ""},
      {"to EOF at limit", ok + "\r\n" + repeat(65536), 200, repeat(65536), ""},
      {"to EOF beyond limit", ok + "\r\n" + repeat(70000), 0, "", "meek_lite response body is too large"},
      {"letters length", ok + "Content-Length: abc\r\n\r\nxyz", 200, "xyz", ""},
      {"negative length", ok + "Content-Length: -5\r\n\r\nxyz", 200, "xyz", ""},
      {"gzip, chunked", ok + "Transfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200, "abc", ""},
      {"gzip with length", ok + "Transfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nabc", 200, "ab", ""},
      {"names any case", ok + "CONTENT-LENGTH:   2  \r\n\r\nabc", 200, "ab", ""},
      {"later length counts", ok + "Content-Length: 1\r\ncontent-length: 3\r\n\r\nabcd", 200, "abc", ""},
      {"chunk extension and trailer", ok + "Transfer-Encoding: chunked\r\n\r\n5;name=v\r\nhello\r\n0\r\nX-T: 1\r\n\r\n",
       200, "hello", ""},
      {"chunk size zz", ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 0, "", "invalid meek_lite chunk size 'zz'"},
      {"chunk size ;x", ok + "Transfer-Encoding: chunked\r\n\r\n;x\r\n", 0, "", "invalid meek_lite chunk size ';x'"},
      {"chunk size -1", ok + "Transfer-Encoding: chunked\r\n\r\n-1\r\n", 0, "", "invalid meek_lite chunk size '-1'"},
      {"chunk size +5", ok + "Transfer-Encoding: chunked\r\n\r\n+5\r\n", 0, "", "invalid meek_lite chunk size '+5'"},
      {"chunk size 0xFF byte", ok + "Transfer-Encoding: chunked\r\n\r\n\xFF\r\n", 0, "",
       "invalid meek_lite chunk size '\xEF\xBF\xBD'"},
      // A chunk size line is read with one U+FFFD per byte that starts no valid sequence.
      {"chunk size cut-short sequence", ok + "Transfer-Encoding: chunked\r\n\r\n1\xE2\x82\r\n", 0, "",
       "invalid meek_lite chunk size '1\xEF\xBF\xBD\xEF\xBF\xBD'"},
      {"chunk size overlong form", ok + "Transfer-Encoding: chunked\r\n\r\n\xC0\xB1\r\n", 0, "",
       "invalid meek_lite chunk size '\xEF\xBF\xBD\xEF\xBF\xBD'"},
      {"chunks over limit",
       ok + "Transfer-Encoding: chunked\r\n\r\n" + hex(40000) + "\r\n" + repeat(40000) + "\r\n" + hex(30000) + "\r\n",
       0, "", "meek_lite response body is too large"},
      {"chunks at limit",
       ok + "Transfer-Encoding: chunked\r\n\r\n" + hex(40000) + "\r\n" + repeat(40000) + "\r\n" + hex(25536) + "\r\n" +
           repeat(25536) + "\r\n0\r\n\r\n",
       200, repeat(65536), ""},
      {"chunks at limit then more",
       ok + "Transfer-Encoding: chunked\r\n\r\n" + hex(65536) + "\r\n" + repeat(65536) + "\r\n1\r\nb\r\n0\r\n\r\n", 0,
       "", "meek_lite response body is too large"},
      {"chunk without CRLF", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhelloXY", 0, "",
       "meek_lite chunk missing CRLF terminator"},
      {"chunk line too long", ok + "Transfer-Encoding: chunked\r\n\r\n" + repeat(8193, '1'), 0, "",
       "oversized meek_lite HTTP line"},
      {"chunk line at limit", ok + "Transfer-Encoding: chunked\r\n\r\n" + repeat(8192, '0'), 0, "",
       "unexpected EOF while reading meek_lite HTTP line"},
      {"headers too long", repeat(65537, 'h'), 0, "", "oversized meek_lite HTTP headers"},
      {"headers at limit", repeat(65536, 'h'), 0, "", "unexpected EOF while reading meek_lite HTTP headers"},
      {"no reason phrase", "HTTP/1.1 200\r\nContent-Length: 1\r\n\r\nz", 200, "z", ""},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nz", 200, "z", ""},
      {"other status", "HTTP/1.1 503 Busy\r\nContent-Length: 1\r\n\r\nz", 503, "z", ""},
      {"status with letter", "HTTP/1.1 2O0 OK\r\n\r\n", 0, "", "invalid meek_lite HTTP status line: HTTP/1.1 2O0 OK"},
      {"one word", "HTTP/1.1\r\n\r\n", 0, "", "invalid meek_lite HTTP status line: HTTP/1.1"},
      {"empty head", "\r\n\r\n", 0, "", "invalid meek_lite HTTP status line: "},
      {"not UTF-8", "HTTP/1.1 200 OK\r\nX: \xFF\r\n\r\n", 0, "", "meek_lite response headers were not UTF-8"},
      {"overlong form in headers", "HTTP/1.1 200 OK\r\nX: \xC0\xAF\r\n\r\n", 0, "", "meek_lite response headers were not UTF-8"},
      {"surrogate in headers", "HTTP/1.1 200 OK\r\nX: \xED\xA0\x80\r\n\r\n", 0, "", "meek_lite response headers were not UTF-8"},
      {"cut-short sequence in headers", "HTTP/1.1 200 OK\r\nX: \xE2\x82\r\n\r\n", 0, "",
       "meek_lite response headers were not UTF-8"},
      {"UTF-8 in headers", "HTTP/1.1 200 OK\r\nX: \xF0\x9F\x98\x80\r\nContent-Length: 1\r\n\r\nz", 200, "z", ""},
      {"EOF in headers", "HTTP/1.1 200 OK\r\n", 0, "", "unexpected EOF while reading meek_lite HTTP headers"},
      {"EOF in body", ok + "Content-Length: 5\r\n\r\nab", 0, "", "unexpected EOF while reading meek_lite response body"},
      {"EOF in chunk", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nab", 0, "",
       "unexpected EOF while reading meek_lite response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each answer is read twice. The second pass uses 7-byte reads, so that line ends, size lines
    // and multi-byte characters get split between reads. Long answers use 1000 instead, since
    // 65536 bytes would otherwise take over 9000 reads.
    for (const std::size_t slice : {std::size_t{4096}, c.answer.size() < 2000 ? std::size_t{7} : std::size_t{1000}}) {
      ScriptedChannel channel(bytes(c.answer), slice);
      try {
        const auto response = MeekLiteRelayChannel::readResponse(channel, 65536, std::nullopt);
        // Both directions are checked: an answer that should have failed ends up here with a
        // non-empty expected error, and an unexpected error is compared with an empty one in the
        // handler.
        EXPECT_EQ(c.error, "") << "no error";
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(text(response.body), c.body);
      } catch (const VpnObfsError& error) {
        EXPECT_EQ(error.description(), c.error);
      }
    }
  }
}

TEST(MeekLiteResponse, OversizedLengthFailsBeforeReadingBody) {
  // The slice of 100000 never cuts a read short, so the 4096 bytes consumed are the reader's own
  // read size. More than 10000 bytes are on offer, so a second read would show in the count.
  ScriptedChannel channel(bytes("HTTP/1.1 200 OK\r\nContent-Length: 65537\r\n\r\n" + repeat(10000)), 100000);
  EXPECT_EQ(errorOf([&] { MeekLiteRelayChannel::readResponse(channel, 65536, std::nullopt); }),
            "meek_lite response body is too large");
  // The one read that found the header block, nothing after it.
  EXPECT_EQ(channel.consumed(), 4096u);
}

// ---- exchange ----

TEST(MeekLiteExchange, RequestIsExactlyTheSevenLines) {
  const MeekLiteProfile profile("https://meek.example.com:8443/m?q=1", std::string("cdn.example.net"));
  // The front cdn.example.net appears nowhere in the request; the Host header carries the URL's
  // host and port. User-Agent is sent with an empty value rather than left out, and an empty poll
  // still states a length of 0. The closing blank line is the seventh line.
  EXPECT_EQ(text(MeekLiteRelayChannel::requestBytes({}, profile, "00ff")),
            "POST /m?q=1 HTTP/1.1\r\nHost: meek.example.com:8443\r\nX-Session-Id: 00ff\r\nUser-Agent: \r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(text(MeekLiteRelayChannel::requestBytes(bytes("abc"), profile, "00ff"))
                  .ends_with("Content-Length: 3\r\nConnection: close\r\n\r\nabc"));
}

// Hands out scripted connections, one per attempt, and remembers where each went.
struct ScriptedServer {
  std::vector<std::string> answers;  // the last one repeats
  std::vector<std::shared_ptr<ScriptedChannel>> connections;
  std::vector<NetworkEndpoint> endpoints;
  // When set, each connection attempt throws this before an endpoint or connection is recorded, as
  // if the connection could not be opened.
  std::optional<VpnObfsError> refuse;

  // The returned function holds a pointer to this object, so the server has to outlive every use
  // of the connector.
  MeekLiteConnector connector() {
    return [this](const MeekLiteProfile&, const NetworkEndpoint& endpoint) -> std::shared_ptr<MeekLiteTimedChannel> {
      if (refuse) throw *refuse;
      endpoints.push_back(endpoint);
      // The index is the number of connections made so far, capped at the last answer: with four
      // answers, a fifth attempt gets the fourth again. answers must hold at least one entry, or
      // the size minus one wraps around.
      const auto& answer = answers[std::min(connections.size(), answers.size() - 1)];
      connections.push_back(std::make_shared<ScriptedChannel>(bytes(answer)));
      return connections.back();
    };
  }
};

// Collects log lines under a lock because the worker may log from its own thread. The log holds a
// pointer to this object, so it must be declared before, and thus destroyed after, a channel that
// uses it.
struct LogLines {
  std::mutex mutex;
  std::vector<std::pair<corvantis::LogLevel, std::string>> lines;
  TransportLog log() {
    return TransportLog{[this](corvantis::LogLevel level, const std::string& line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(level, line);
    }};
  }
};

TEST(MeekLiteExchange, RetriesUnavailableThenReturnsBody) {
  const MeekLiteProfile profile("http://meek.test/", std::nullopt, quickPolicy());
  ScriptedServer server;
  const std::string busy = "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n";
  server.answers = {busy, busy, busy, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"};
  LogLines logs;
  platform::CancellationToken token;
  const auto body = MeekLiteRelayChannel::exchange(bytes("up"), profile, "id", logs.log(), token, server.connector());
  EXPECT_EQ(text(body), "hi");
  ASSERT_EQ(server.connections.size(), 4u);
  // Each attempt has a connection of its own, which is closed afterwards whatever the status was.
  // The payload "up" is sent again in full each time, together with its headers in one write.
  for (const auto& connection : server.connections) {
    EXPECT_TRUE(connection->closed);
    EXPECT_EQ(connection->writes, 1);
    EXPECT_TRUE(text(connection->written).ends_with("\r\n\r\nup"));
  }
  // One warning for each refused attempt, numbered from 1, and none for the fourth attempt, which
  // succeeded.
  ASSERT_EQ(logs.lines.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(logs.lines[i].first, corvantis::LogLevel::warning);
    EXPECT_EQ(logs.lines[i].second, "meek_lite HTTP polling returned status 503 from meek_lite:http://meek.test/ attempt " +
                                        std::to_string(i + 1) + "/10");
  }
}

TEST(MeekLiteExchange, GivesUpAfterMaxRetries) {
  const MeekLiteProfile profile("http://meek.test/", std::nullopt, quickPolicy());
  ScriptedServer server;
  // The single answer is repeated for each attempt. It has no length, so its body ends at EOF and
  // is empty, and the status alone decides that the attempt is retried.
  server.answers = {"HTTP/1.1 503 Busy\r\n\r\n"};
  platform::CancellationToken token;
  EXPECT_EQ(errorOf([&] { MeekLiteRelayChannel::exchange({}, profile, "id", std::nullopt, token, server.connector()); }),
            "meek_lite server returned HTTP 503");
  EXPECT_EQ(server.connections.size(), 10u);

  auto none = quickPolicy();
  // Zero retries means no attempt at all, since the number counts the first one too. The
  // connection count stays at 10, and the message differs because there is no status to report.
  none.maxRetries = 0;
  EXPECT_EQ(errorOf([&] {
              MeekLiteRelayChannel::exchange({}, MeekLiteProfile("http://meek.test/", std::nullopt, none), "id",
                                             std::nullopt, token, server.connector());
            }),
            "meek_lite server did not return HTTP 200");
  EXPECT_EQ(server.connections.size(), 10u);
}

TEST(MeekLiteExchange, OtherFailuresAreNotRetried) {
  const MeekLiteProfile profile("http://meek.test/", std::nullopt, quickPolicy());
  platform::CancellationToken token;
  ScriptedServer malformed;
  // Nine bytes are promised and two arrive. The status is 200, but a broken body is an error and
  // not a reason to try again: the request may already have been handled, so only a complete
  // answer with another status is retried.
  malformed.answers = {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nab"};
  EXPECT_EQ(errorOf([&] { MeekLiteRelayChannel::exchange({}, profile, "id", std::nullopt, token, malformed.connector()); }),
            "unexpected EOF while reading meek_lite response body");
  EXPECT_EQ(malformed.connections.size(), 1u);
  // The connection must be closed on the error path too, when reading the response throws.
  EXPECT_TRUE(malformed.connections[0]->closed);

  ScriptedServer refusing;
  // An error from the connector leaves the exchange unchanged, without being wrapped in another
  // message.
  refusing.refuse = VpnObfsError::io("connection refused");
  EXPECT_EQ(errorOf([&] { MeekLiteRelayChannel::exchange({}, profile, "id", std::nullopt, token, refusing.connector()); }),
            "connection refused");
}

TEST(MeekLiteExchange, FrontDecidesWhereTheConnectionGoes) {
  const MeekLiteProfile profile("https://meek.example.com/", std::string("127.0.0.1:4443"), quickPolicy());
  ScriptedServer server;
  server.answers = {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"};
  platform::CancellationToken token;
  MeekLiteRelayChannel::exchange({}, profile, "id", std::nullopt, token, server.connector());
  ASSERT_EQ(server.endpoints.size(), 1u);
  // The front alone sets the address, here port 4443 on loopback, while the request below still
  // names the URL's host, without a port because the URL gives none.
  EXPECT_EQ(server.endpoints[0], NetworkEndpoint::make("127.0.0.1", 4443));
  EXPECT_TRUE(text(server.connections[0]->written).find("\r\nHost: meek.example.com\r\n") != std::string::npos);
}

// ---- worker and channel ----

// A meek server in memory: echoes each request body back, upper-cased, and records the bodies
// and when they came.
struct EchoServer {
  std::mutex mutex;
  std::vector<std::string> bodies;
  std::vector<Clock::time_point> times;
  // Atomic because the connector may run on the worker's thread while the test changes it.
  std::atomic<bool> fail = false;

  MeekLiteConnector connector() {
    return [this](const MeekLiteProfile&, const NetworkEndpoint&) -> std::shared_ptr<MeekLiteTimedChannel> {
      if (fail) throw VpnObfsError::io("connection refused");
      return std::make_shared<EchoConnection>(*this);
    };
  }

  // Serves one exchange. The answer is built when the request is written, so a write has to come
  // before the first read; until then answer_ is null.
  class EchoConnection final : public MeekLiteTimedChannel {
   public:
    explicit EchoConnection(EchoServer& server) : server_(server) {}
    Data read(std::int64_t maximumLength, std::optional<double> timeout) override {
      return answer_->read(maximumLength, timeout);
    }
    void write(const Data& data, std::optional<double>) override {
      const auto request = text(data);
      // Relies on the whole request arriving in one write. The first blank line ends the headers,
      // and the 4 skips its two CRLFs.
      auto body = request.substr(request.find("\r\n\r\n") + 4);
      {
        // The lock covers the recorded lists, which the test reads from its own thread; the answer
        // belongs to this connection alone and needs none.
        std::lock_guard lock(server_.mutex);
        server_.bodies.push_back(body);
        server_.times.push_back(Clock::now());
      }
      // The change of case shows that data read back went through the server. The cast matters
      // because toupper must not be given a negative value, which a plain char can be.
      for (auto& c : body) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      answer_ = std::make_unique<ScriptedChannel>(
          bytes("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    }
    Data read(std::int64_t maximumLength) override { return read(maximumLength, std::nullopt); }
    void write(const Data& data) override { write(data, std::nullopt); }
    void close() override {}
    std::string localDescription() const override { return ""; }
    std::string remoteDescription() const override { return ""; }

   private:
    EchoServer& server_;
    std::unique_ptr<ScriptedChannel> answer_;
  };
};

TEST(MeekLiteWorker, IdleWaitsGrowAndWritesGoAtOnce) {
  auto policy = quickPolicy();
  // The first wait of 0.05 s passes before the first request, so the first measured gap is the
  // second wait, 0.05 * 2 = 0.1 s. The next is 0.2 s, and maxPollInterval keeps the later ones
  // there.
  policy.initialPollInterval = 0.05;
  policy.maxPollInterval = 0.2;
  policy.pollIntervalMultiplier = 2;
  EchoServer server;
  MeekLiteRelayChannel channel(MeekLiteProfile("http://meek.test/", std::nullopt, policy), "id", std::nullopt,
                               server.connector());
  // Ideally requests go out at about 0.05, 0.15, 0.35, 0.55, 0.75 and 0.95 s. That makes five
  // gaps, one more than the check below needs.
  std::this_thread::sleep_for(1000ms);
  std::vector<double> gaps;
  {
    std::lock_guard lock(server.mutex);
    for (std::size_t i = 1; i < server.times.size(); ++i) {
      gaps.push_back(std::chrono::duration<double>(server.times[i] - server.times[i - 1]).count());
    }
  }
  // 0.05, 0.1, 0.2, 0.2 ...
  ASSERT_GE(gaps.size(), 4u);
  // Lower bounds are the rule; upper bounds only leave room for a loaded machine.
  EXPECT_GE(gaps[0], 0.09);
  EXPECT_LT(gaps[0], 0.19);
  for (std::size_t i = 1; i < gaps.size() - 1; ++i) {
    EXPECT_GE(gaps[i], 0.19);
    EXPECT_LT(gaps[i], 0.35);
  }

  const auto written = Clock::now();
  channel.write(bytes("ab"));
  channel.write(bytes("cd"));
  // The worker may take "ab" before "cd" is queued, or both together, so only the first two
  // letters are certain.
  EXPECT_EQ(text(channel.read(10)).substr(0, 2), "AB");
  // The bound lies below the idle wait of 200 ms, so that a write left waiting for a full poll
  // interval would not pass.
  EXPECT_LT(Clock::now() - written, 150ms);
  channel.close();
}

TEST(MeekLiteWorker, QueuedChunksLeaveTogetherAndSplitAtTheBodyLimit) {
  EchoServer server;
  auto state = std::make_shared<MeekLiteSessionState>();
  state->write(bytes("0123456789"));
  state->write(bytes("abcdefghij"));
  state->write(bytes("ABCDEFGHIJ"));
  // Seven chunks in all, 30 + 4 * 25000 = 100030 bytes. They are queued before the worker starts,
  // so their number must stay within the sixteen that fit, or the write would park with nobody to
  // take them.
  for (int i = 0; i < 4; ++i) state->write(bytes(repeat(25000, static_cast<char>('k' + i))));
  platform::CancellationToken token;
  auto worker = std::async(std::launch::async, [&] {
    MeekLiteRelayChannel::runWorker(MeekLiteProfile("http://meek.test/", std::nullopt, quickPolicy()), "id", state,
                                    std::nullopt, token, server.connector());
  });
  std::string received;
  while (received.size() < 100030) {
    const auto got = state->read(1 << 20);
    ASSERT_FALSE(got.empty());
    received += text(got);
  }
  // The worker keeps polling until the state is closed, so waiting for it before this call would
  // not end.
  state->close();
  worker.get();
  std::lock_guard lock(server.mutex);
  // Empty polls may follow the two bodies that carry data, hence at least two.
  ASSERT_GE(server.bodies.size(), 2u);
  // The first body is filled to the limit even though that cuts a chunk: after the 30 short bytes
  // it holds the k and l runs and 15506 bytes of the m run. The remaining 34494 bytes make the
  // second body.
  EXPECT_EQ(server.bodies[0].size(), 65536u);
  EXPECT_EQ(server.bodies[1].size(), 100030u - 65536u);
  EXPECT_TRUE(server.bodies[0].starts_with("0123456789abcdefghijABCDEFGHIJkkk"));
  std::string expected = "0123456789ABCDEFGHIJABCDEFGHIJ";
  for (int i = 0; i < 4; ++i) expected += repeat(25000, static_cast<char>('K' + i));
  EXPECT_EQ(received, expected);
}

TEST(MeekLiteWorker, FailedExchangeLogsAndClosesTheState) {
  EchoServer server;
  server.fail = true;
  auto state = std::make_shared<MeekLiteSessionState>();
  LogLines logs;
  platform::CancellationToken token;
  // Called on the test's own thread: it returns because the failed connection ends the worker,
  // without further attempts.
  MeekLiteRelayChannel::runWorker(MeekLiteProfile("http://meek.test/", std::string("cdn"), quickPolicy()), "id", state,
                                  logs.log(), token, server.connector());
  // Closing the state is how the channel's user learns of the failure; later writes fail and
  // parked calls end.
  EXPECT_TRUE(state->isClosed());
  EXPECT_EQ(errorOf([&] { state->write(bytes("x")); }), "closed");
  ASSERT_EQ(logs.lines.size(), 2u);
  EXPECT_EQ(logs.lines[0].second, "meek_lite relay worker started for meek_lite:cdn:http://meek.test/");
  EXPECT_EQ(logs.lines[1].first, corvantis::LogLevel::warning);
  EXPECT_EQ(logs.lines[1].second,
            "meek_lite HTTP polling failed for meek_lite:cdn:http://meek.test/; closing relay: connection refused");

  // Closed before it starts: the start line, then nothing.
  auto closed = std::make_shared<MeekLiteSessionState>();
  closed->close();
  LogLines quiet;
  // The server accepts again, so a request made by mistake would be recorded, and the check for no
  // bodies below means something.
  server.fail = false;
  MeekLiteRelayChannel::runWorker(MeekLiteProfile("http://meek.test/", std::nullopt), "id", closed, quiet.log(), token,
                                  server.connector());
  EXPECT_EQ(quiet.lines.size(), 1u);
  EXPECT_TRUE(server.bodies.empty());
}

TEST(MeekLiteRelayChannel, ConnectMakesFreshSessions) {
  // connect opens no connection itself, so it succeeds whether or not anything listens on this
  // port.
  MeekLiteTransportClient client(MeekLiteProfile("http://127.0.0.1:9/", std::nullopt));
  // The endpoint passed in has no part in the result: the remote description checked below comes
  // from the profile's URL.
  auto first = std::dynamic_pointer_cast<MeekLiteRelayChannel>(client.connect(NetworkEndpoint::make("10.0.0.1", 1)));
  auto second = std::dynamic_pointer_cast<MeekLiteRelayChannel>(client.connect(NetworkEndpoint::make("10.0.0.1", 1)));
  ASSERT_TRUE(first && second);
  for (const auto& id : {first->sessionID(), second->sessionID()}) {
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // Both channels come from the same client and profile, so the session id, sent with each
  // request, is what keeps their requests apart.
  EXPECT_NE(first->sessionID(), second->sessionID());
  EXPECT_EQ(first->localDescription(), "127.0.0.1:0");
  EXPECT_EQ(first->remoteDescription(), "meek_lite:http://127.0.0.1:9/");
}

TEST(MeekLiteRelayChannel, CloseEndsAnExchangeHungOnASilentServer) {
  auto listener = TCPListener::bind(ListenAddress::make("127.0.0.1", 0));
  std::promise<std::shared_ptr<TCPClientConnection>> accepted;
  // The accept blocks, and the worker connects only once the channel below exists, so it needs a
  // thread of its own.
  std::thread acceptor([&] { accepted.set_value(listener->accept()); });
  const auto port = listener->localEndpoint().port;
  auto policy = quickPolicy();
  // Without an initial wait the worker sends its first request at once instead of idling first.
  policy.initialPollInterval = 0;
  LogLines logs;
  auto channel = std::make_shared<MeekLiteRelayChannel>(
      MeekLiteProfile("http://127.0.0.1:" + std::to_string(port) + "/", std::nullopt, policy), "id", logs.log());
  // Once the connection is accepted the exchange is under way. The accepted side is held open and
  // never answers, so the worker stays in its read.
  auto silent = accepted.get_future().get();
  acceptor.join();
  auto reader = std::async(std::launch::async, [&] { return channel->read(100); });
  std::this_thread::sleep_for(100ms);
  const auto start = Clock::now();
  // Has to end both the worker's read on the socket and the reader parked on the session buffer.
  // Closing only the buffer would leave the exchange waiting for the silent server.
  channel->close();
  EXPECT_LT(Clock::now() - start, 500ms);
  EXPECT_TRUE(reader.get().empty());
  EXPECT_EQ(errorOf([&] { channel->write(bytes("x")); }), "closed");
  EXPECT_TRUE(channel->state()->isClosed());
  // A second close must return normally, since the destructor or another owner may close the
  // channel again.
  channel->close();
  silent->close();
  listener->close();
  // The exchange our close cut short is no polling failure.
  std::lock_guard lock(logs.mutex);
  for (const auto& [level, line] : logs.lines) EXPECT_NE(level, corvantis::LogLevel::warning) << line;
}

}  // namespace
}  // namespace obfuscation
