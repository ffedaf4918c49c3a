// The HTTP/1.1 server side on llhttp: a request decoder that hands on each request as its head,
// its body parts and its end, in order, and the writer of response heads.
//
// The decoder takes bytes as they come (any split) and may see several requests in one read.
// A request it cannot parse ends the decoding for good (badRequest); so does one that passes a
// limit: a longer request target (targetTooLong), a longer header or more headers
// (headersTooLarge), a larger body (bodyTooLarge). What it keeps of a request is bounded by
// those limits, however the bytes come. An upgrade request is decoded as a plain request: the
// bytes after it are read as the next request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

struct HTTPRequestHead {
  std::string method;  // "GET", "POST", ...
  std::string uri;     // the request target as sent
  unsigned versionMajor = 1;
  unsigned versionMinor = 1;
  HTTPHeaders headers;
};

struct HTTPServerRequestPart {
  enum class Kind { head, body, end };
  Kind kind = Kind::end;
  std::optional<HTTPRequestHead> head;  // with head
  std::vector<std::uint8_t> body;       // with body
};

struct HTTPResponseHead {
  unsigned status = 200;
  HTTPHeaders headers;
};

// What one request may bring.
struct HTTPRequestLimits {
  std::size_t maxTargetSize = 8 * 1024;    // the request line's target
  std::size_t maxHeaderSize = 16 * 1024;   // one header, name and value (trailers count as headers)
  std::size_t maxHeadersSize = 64 * 1024;  // all of them together
  std::size_t maxHeaderCount = 100;
  std::size_t maxBodySize = std::numeric_limits<std::size_t>::max();
};

class HTTPRequestDecoder {
 public:
  enum class Status { ok, badRequest, bodyTooLarge, targetTooLong, headersTooLarge };
  using Sink = std::function<void(HTTPServerRequestPart)>;

  // The default limits, with this body limit.
  explicit HTTPRequestDecoder(std::size_t maxBodySize = std::numeric_limits<std::size_t>::max());
  explicit HTTPRequestDecoder(const HTTPRequestLimits& limits);
  ~HTTPRequestDecoder();
  HTTPRequestDecoder(const HTTPRequestDecoder&) = delete;
  HTTPRequestDecoder& operator=(const HTTPRequestDecoder&) = delete;

  // Decodes the bytes; the parts go to `sink` before it returns. Once not ok, it stays so and
  // decodes nothing more.
  Status feed(const std::uint8_t* data, std::size_t size, const Sink& sink);
  Status status() const { return status_; }

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
  Status status_ = Status::ok;
};

// The standard reason phrase of a status ("OK", "Method Not Allowed"); "" for an unknown one.
std::string reasonPhrase(unsigned status);
// "HTTP/1.1 <status> <reason>\r\n", each header "<name>: <value>\r\n", then "\r\n".
std::string encodeResponseHead(const HTTPResponseHead& head);

}  // namespace platform
