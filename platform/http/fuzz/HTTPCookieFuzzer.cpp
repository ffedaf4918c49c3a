// One Set-Cookie value: the first line is the URL it came from, the rest the field's value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/http/HTTPCookie.hpp"
#include "platform/http/HTTPCookieStorage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto newline = text.find('\n');
  if (newline == std::string_view::npos) return 0;
  const auto url = platform::URL::parse(text.substr(0, newline));
  if (!url) return 0;
  const auto value = text.substr(newline + 1);
  (void)platform::parseCookieDate(value);
  if (auto cookie = platform::HTTPCookie::parse(value, *url)) {
    platform::HTTPCookieStorage jar;
    jar.setCookies({*cookie});
    (void)jar.cookies(*url);
    (void)platform::HTTPCookie::requestHeaderFields({*cookie});
  }
  return 0;
}
