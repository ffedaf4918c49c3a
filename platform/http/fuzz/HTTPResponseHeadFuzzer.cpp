// Response heads as a transfer hands them over, line by line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/http/HTTPCookie.hpp"
#include "platform/http/HTTPHeaderFields.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  platform::HTTPResponseHeadParser parser;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    parser.addLine(text.substr(start, end - start));
    start = end;
  }
  (void)platform::headerValue(parser.fields(), "Content-Type");
  (void)platform::HTTPCookie::cookies(parser.fields(), *platform::URL::parse("https://vpn.example.com/a/b"));
  return 0;
}
