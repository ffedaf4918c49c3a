// The request decoder on any bytes, fed whole and again in pieces whose sizes the input's first
// byte picks: both give the same parts, each request as a head, body parts and an end, and
// neither a head nor a body passes its limits.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/eventloop/HTTPCodec.hpp"

namespace {

constexpr std::size_t kLimit = 4096;

// Small, so that inputs reach them.
const platform::HTTPRequestLimits kLimits = {
    .maxTargetSize = 64, .maxHeaderSize = 96, .maxHeadersSize = 256, .maxHeaderCount = 6, .maxBodySize = kLimit};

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
        if (part.head->uri.size() > kLimits.maxTargetSize || part.head->headers.size() > kLimits.maxHeaderCount)
          std::abort();
        {
          std::size_t all = 0;
          for (const auto& [name, value] : part.head->headers) {
            if (name.size() + value.size() > kLimits.maxHeaderSize) std::abort();
            all += name.size() + value.size();
          }
          if (all > kLimits.maxHeadersSize) std::abort();
        }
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
  platform::HTTPRequestDecoder one(kLimits);
  const auto status = one.feed(data, size, [&](auto part) { whole(std::move(part)); });

  Recorder pieces;
  platform::HTTPRequestDecoder other(kLimits);
  auto split = platform::HTTPRequestDecoder::Status::ok;
  for (std::size_t offset = 0; offset < size; offset += step)
    split = other.feed(data + offset, std::min(step, size - offset), [&](auto part) { pieces(std::move(part)); });

  // Parts are handed on as they come, so a failing request's head can differ in how far it got,
  // and so can the reason (a limit passed in pieces, or a bad byte seen first when whole);
  // completed requests and whether it failed cannot.
  using Status = platform::HTTPRequestDecoder::Status;
  if ((status == Status::ok) != (split == Status::ok)) std::abort();
  if (status == Status::ok && whole.parts != pieces.parts) std::abort();
  return 0;
}
