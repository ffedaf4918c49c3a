// The request decoder on any bytes, fed whole and again in pieces whose sizes the input's first
// byte picks: both give the same parts, each request as a head, body parts and an end, and a
// body never passes the limit.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/eventloop/HTTPCodec.hpp"

namespace {

constexpr std::size_t kLimit = 4096;

struct Recorder {
  std::string parts;
  std::string body;
  bool inRequest = false;
  std::size_t bodySize = 0;

  void operator()(platform::HTTPServerRequestPart part) {
    using Kind = platform::HTTPServerRequestPart::Kind;
    switch (part.kind) {
      case Kind::head:
        if (inRequest || !part.head) std::abort();
        inRequest = true;
        bodySize = 0;
        parts += "H" + part.head->method + " " + part.head->uri + "|";
        for (const auto& [name, value] : part.head->headers) parts += name + ":" + value + "|";
        break;
      case Kind::body:
        if (!inRequest) std::abort();
        bodySize += part.body.size();
        if (bodySize > kLimit) std::abort();
        body.append(part.body.begin(), part.body.end());
        break;
      case Kind::end:
        if (!inRequest) std::abort();
        inRequest = false;
        parts += "B" + body + "E";
        body.clear();
        break;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = (data[0] % 16) + 1;
  ++data;
  --size;

  Recorder whole;
  platform::HTTPRequestDecoder one(kLimit);
  const auto status = one.feed(data, size, [&](auto part) { whole(std::move(part)); });

  Recorder pieces;
  platform::HTTPRequestDecoder other(kLimit);
  auto split = platform::HTTPRequestDecoder::Status::ok;
  for (std::size_t offset = 0; offset < size; offset += step)
    split = other.feed(data + offset, std::min(step, size - offset), [&](auto part) { pieces(std::move(part)); });

  // Parts are handed on as they come, so a failing request's head can differ in how far it got;
  // completed requests and the outcome cannot.
  if (status != split) std::abort();
  if (status == platform::HTTPRequestDecoder::Status::ok && whole.parts != pieces.parts) std::abort();
  return 0;
}
