// The request decoder over input split at every byte, pipelined requests, bad input, the body
// limit and the limits of the head; and the receive buffer's sizes as reads grow and shrink.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/eventloop/AdaptiveReceiveBuffer.hpp"
#include "platform/eventloop/HTTPCodec.hpp"

namespace {

using platform::HTTPRequestDecoder;
using Kind = platform::HTTPServerRequestPart::Kind;
using Status = HTTPRequestDecoder::Status;

// The parts as text: "head METHOD URI 1.1 name=value...", "body <bytes>" (adjacent ones
// joined), "end".
struct Decoded {
  std::vector<std::string> parts;
  // Holds what the last feed returned, and stays ok if the input was empty and nothing was fed.
  Status status = Status::ok;
};

// Declared ahead of its definition because the overload just below, which takes only a body limit,
// hands its work to it.
Decoded decode(const std::string& input, std::size_t step, const platform::HTTPRequestLimits& limits);

// Sets the body limit alone and leaves the limits of the head at their defaults. SIZE_MAX keeps
// the body out of play for the cases that are about something else.
Decoded decode(const std::string& input, std::size_t step, std::size_t limit = SIZE_MAX) {
  platform::HTTPRequestLimits limits;
  limits.maxBodySize = limit;
  return decode(input, step, limits);
}

// Feeds one decoder the input in runs of `step` bytes, which must be above zero or the loop would
// not advance. It goes on after a failed feed and each status overwrites the one before, so a case
// that expects badRequest also expects the decoder to keep reporting it, and to hand on no more
// parts, while the remaining bytes come in.
Decoded decode(const std::string& input, std::size_t step, const platform::HTTPRequestLimits& limits) {
  Decoded out;
  HTTPRequestDecoder decoder(limits);
  auto sink = [&](platform::HTTPServerRequestPart part) {
    switch (part.kind) {
      case Kind::head: {
        std::string text = "head " + part.head->method + " " + part.head->uri + " " +
                           std::to_string(part.head->versionMajor) + "." + std::to_string(part.head->versionMinor);
        for (const auto& [name, value] : part.head->headers) text += " " + name + "=" + value;
        out.parts.push_back(text);
        break;
      }
      case Kind::body:
        // Searching backwards from position 0 can match only at the very start, so this asks
        // whether the last part is a body. Joining such pieces makes the result independent of the
        // step: "ab+cd" may come as one part or as five, and both give "body ab+cd". Two requests'
        // bodies cannot run together, since an end and a head stand between them.
        if (!out.parts.empty() && out.parts.back().rfind("body ", 0) == 0)
          out.parts.back().append(part.body.begin(), part.body.end());
        else
          out.parts.push_back("body " + std::string(part.body.begin(), part.body.end()));
        break;
      case Kind::end: out.parts.push_back("end"); break;
    }
  };
  for (std::size_t offset = 0; offset < input.size(); offset += step) {
    // The last run is cut to what is left: the 18 bytes of a bare "GET / HTTP/1.1" with its blank
    // line go in as 7, 7 and 4 at step 7.
    const std::size_t n = std::min(step, input.size() - offset);
    out.status = decoder.feed(reinterpret_cast<const std::uint8_t*>(input.data()) + offset, n, sink);
  }
  return out;
}

TEST(HTTPRequestDecoder, HandsOnHeadBodyAndEndInOrderHoweverTheBytesAreSplit) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> parts;
    Status status;
  };
  // The failing cases pin down what was handed on before the failure. A bad Content-Length gives
  // no parts at all, so a head may come out only once its headers have proved good. Garbage after
  // a request leaves that request's head and end standing, but the well-formed GET behind the
  // garbage must not appear.
  const std::vector<Case> cases = {
      {"GET without body", "GET /?a=b HTTP/1.1\r\nHost: x\r\n\r\n", {"head GET /?a=b 1.1 Host=x", "end"}, Status::ok},
      {"POST with length",
       "POST /p HTTP/1.1\r\nContent-Length: 5\r\nX-Empty:\r\n\r\nab+cd",
       {"head POST /p 1.1 Content-Length=5 X-Empty=", "body ab+cd", "end"},
       Status::ok},
      {"chunked body",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       {"head POST / 1.1 Transfer-Encoding=chunked", "body abcde", "end"},
       Status::ok},
      {"two pipelined, the first HTTP/1.0 with Connection: close",
       "GET /1 HTTP/1.0\r\nConnection: close\r\n\r\nPUT /2 HTTP/1.1\r\nContent-Length: 1\r\n\r\nz",
       {"head GET /1 1.0 Connection=close", "end", "head PUT /2 1.1 Content-Length=1", "body z", "end"},
       Status::ok},
      {"an upgrade is decoded as a plain request",
       "GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nGET /next HTTP/1.1\r\n\r\n",
       {"head GET /ws 1.1 Connection=Upgrade Upgrade=websocket", "end", "head GET /next 1.1", "end"},
       Status::ok},
      {"garbage", "\x01\x02 nonsense\r\n\r\n", {}, Status::badRequest},
      {"garbage after a request",
       "GET / HTTP/1.1\r\n\r\nHELLO WORLD\r\n\r\nGET / HTTP/1.1\r\n\r\n",
       {"head GET / 1.1", "end"},
       Status::badRequest},
      {"a bad length", "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", {}, Status::badRequest},
  };
  for (const auto& c : cases)
    for (std::size_t step : {c.input.size(), std::size_t{1}, std::size_t{7}}) {
      // Step by step the same expectation: the whole input in one feed, then single bytes, which
      // split every token and line end, then sevens, whose cuts fall in other places.
      const auto decoded = decode(c.input, step);
      EXPECT_EQ(decoded.parts, c.parts) << c.name << ", step " << step;
      EXPECT_EQ(decoded.status, c.status) << c.name << ", step " << step;
    }
}

TEST(HTTPRequestDecoder, ABodyOverTheLimitEndsTheDecodingAndOneAtItPasses) {
  // Eight bytes against a limit of 8: the limit itself is still allowed.
  const std::string at = "POST / HTTP/1.1\r\nContent-Length: 8\r\n\r\n12345678";
  EXPECT_EQ(decode(at, at.size(), 8).status, Status::ok);
  // Nine bytes against the same limit, with a complete GET behind them. That GET would produce an
  // end of its own if decoding went on, so finding no end at all shows both that the large request
  // never completes and that nothing after it is read.
  const std::string over = "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\n123456789GET / HTTP/1.1\r\n\r\n";
  for (std::size_t step : {over.size(), std::size_t{1}}) {
    const auto decoded = decode(over, step, 8);
    EXPECT_EQ(decoded.status, Status::bodyTooLarge);
    ASSERT_FALSE(decoded.parts.empty());
    // Only the first part is compared, because how much of the body comes before the failure is
    // left open.
    EXPECT_EQ(decoded.parts.front(), "head POST / 1.1 Content-Length=9");
    EXPECT_EQ(std::count(decoded.parts.begin(), decoded.parts.end(), "end"), 0);
  }
  // Chunks count together.
  const std::string chunked = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n12345\r\n5\r\n67890\r\n0\r\n\r\n";
  // Each chunk of 5 is within the limit of 8, but together they make 10.
  EXPECT_EQ(decode(chunked, chunked.size(), 8).status, Status::bodyTooLarge);
}

TEST(HTTPRequestDecoder, ATargetOrHeadersPastTheirLimitsEndTheDecodingAndOnesAtThemPass) {
  // Small limits that can be counted by hand. A header's size is its name plus its value, without
  // the colon, the space or the line end: "Name: 123456" is 4 + 6 = 10, just allowed, and one more
  // digit makes 11.
  platform::HTTPRequestLimits limits;
  limits.maxTargetSize = 8;
  limits.maxHeaderSize = 10;
  limits.maxHeadersSize = 24;
  limits.maxHeaderCount = 3;
  struct Case {
    const char* name;
    std::string head;  // up to the blank line
    Status status;
  };
  // Each failing case passes one limit only. Three headers of 1 + 7 bytes fill the sum of 24
  // exactly; making the last one 1 + 8 = 9 keeps it under the 10 for a single header but brings
  // the sum to 25. Four headers of 2 bytes are only 8 in all, yet one more than the count of 3.
  const std::vector<Case> cases = {
      {"target at the limit", "GET /1234567 HTTP/1.1", Status::ok},
      {"target past it", "GET /12345678 HTTP/1.1", Status::targetTooLong},
      {"header at the limit", "GET / HTTP/1.1\r\nName: 123456", Status::ok},
      {"header name past it", "GET / HTTP/1.1\r\nNameName12: 1", Status::headersTooLarge},
      {"header value past it", "GET / HTTP/1.1\r\nName: 1234567", Status::headersTooLarge},
      {"headers at the limits", "GET / HTTP/1.1\r\nA: 1234567\r\nB: 1234567\r\nC: 1234567", Status::ok},
      {"one header too many", "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4", Status::headersTooLarge},
      {"headers past the sum", "GET / HTTP/1.1\r\nA: 1234567\r\nB: 1234567\r\nC: 12345678", Status::headersTooLarge},
  };
  for (const auto& c : cases)
    for (std::size_t step : {std::size_t{1}, std::size_t{5}, c.head.size() + 4}) {
      const auto decoded = decode(c.head + "\r\n\r\n", step, limits);
      EXPECT_EQ(decoded.status, c.status) << c.name << ", step " << step;
      // Two parts are the head and the end. A refused head gives none, whatever the step, so the
      // handler never sees a head that is over a limit.
      EXPECT_EQ(decoded.parts.size(), c.status == Status::ok ? 2u : 0u) << c.name << ", step " << step;
    }
  // Trailers count with the headers.
  const std::string trailers = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nT: 12345678\r\n\r\n";
  // "Transfer-Encoding" and "chunked" are 17 + 7 = 24 bytes, too much for a single header of 10,
  // so that limit is raised first. The 24 just fit the sum; the trailer's 1 + 8 = 9 bring it to 33
  // and cause the failure.
  limits.maxHeaderSize = 64;
  EXPECT_EQ(decode(trailers, 1, limits).status, Status::headersTooLarge);
  // Now the 33 fit. The trailer still shows up nowhere in the parts: it is counted, not handed on.
  limits.maxHeadersSize = 64;
  EXPECT_EQ(decode(trailers, 1, limits).parts, (std::vector<std::string>{"head POST / 1.1 Transfer-Encoding=chunked", "body a", "end"}));
}

TEST(HTTPRequestDecoder, StopsReadingAnEndlessTargetOrHeaderSoonAfterItsLimit) {
  const platform::HTTPRequestLimits limits;  // the defaults
  struct Case {
    const char* name;
    std::string start;
    std::string filler;
    Status status;
  };
  const std::vector<Case> cases = {
      {"target", "GET /", "a", Status::targetTooLong},
      {"one header", "GET / HTTP/1.1\r\nX: ", "a", Status::headersTooLarge},
      {"many headers", "GET / HTTP/1.1\r\n", "X: y\r\n", Status::headersTooLarge},
  };
  for (const auto& c : cases) {
    HTTPRequestDecoder decoder(limits);
    // The head never completes in these inputs, so any part at all is a failure.
    auto sink = [](platform::HTTPServerRequestPart) { ADD_FAILURE() << "a part"; };
    std::string piece;
    while (piece.size() + c.filler.size() <= 4096) piece += c.filler;
    // The start is fed by itself, so that the pieces after it can repeat the filler without a
    // break.
    Status status = decoder.feed(reinterpret_cast<const std::uint8_t*>(c.start.data()), c.start.size(), sink);
    std::size_t fed = c.start.size();
    // 4 KiB at a time, as a header of 64 MiB would come.
    while (status == Status::ok && fed < 64u * 1024 * 1024) {
      // A piece holds whole fillers only, 682 copies of the six-byte header line for instance, so
      // consecutive pieces join into well-formed headers. The cap on `fed` ends the loop even for
      // a decoder that never refuses.
      status = decoder.feed(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size(), sink);
      fed += piece.size();
    }
    EXPECT_EQ(status, c.status) << c.name;
    // The status is seen only after a whole piece has gone in, so the bound allows for the piece
    // that crosses the limit and some room for the start.
    EXPECT_LE(fed, limits.maxHeadersSize + 2 * piece.size()) << c.name;
  }
}

TEST(HTTPResponseHead, IsHTTP11WithTheReasonAndTheHeadersInOrder) {
  EXPECT_EQ(platform::encodeResponseHead({405, {{"Content-Type", "text/plain"}, {"Content-Length", "3"}}}),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\n");
  // Without headers the status line is followed directly by the blank line that ends the head.
  EXPECT_EQ(platform::encodeResponseHead({200, {}}), "HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_EQ(platform::reasonPhrase(414), "URI Too Long");
  EXPECT_EQ(platform::reasonPhrase(431), "Request Header Fields Too Large");
}

TEST(AdaptiveReceiveBuffer, StartsAtTheInitialSizeGrowsOnFullReadsAndShrinksAfterTwoSmallOnes) {
  // Minimum, initial size and maximum, in that order.
  platform::AdaptiveReceiveBuffer buffer(64, 2048, 65536);
  EXPECT_EQ(buffer.nextSize(), 2048u);
  // Four doublings: 2048 * 16 = 32768.
  buffer.record(2048);  // full: four steps up
  EXPECT_EQ(buffer.nextSize(), 32768u);
  // The first of these full reads would already go past 65536 and is held there; the others check
  // that it stays.
  for (int i = 0; i < 4; ++i) buffer.record(buffer.nextSize());
  EXPECT_EQ(buffer.nextSize(), 65536u);  // never past the maximum
  buffer.record(10);
  EXPECT_EQ(buffer.nextSize(), 65536u);  // one small read changes nothing
  buffer.record(10);
  EXPECT_EQ(buffer.nextSize(), 32768u);
  // 20000 is more than 16384, half the current size, so it does not count as small, and less than
  // 32768, so it is not a full read either.
  buffer.record(20000);  // between the two sizes: stays
  EXPECT_EQ(buffer.nextSize(), 32768u);
  for (int i = 0; i < 200; ++i) buffer.record(1);
  EXPECT_EQ(buffer.nextSize(), 64u);  // never below the minimum
}

}  // namespace
