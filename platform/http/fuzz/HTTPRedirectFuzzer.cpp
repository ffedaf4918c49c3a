// A redirect reply's Location against the request's URL: the first line is the URL, the second
// the status code, the rest the Location value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/HTTPRedirect.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto first = text.find('\n');
  if (first == std::string_view::npos) return 0;
  const auto second = text.find('\n', first + 1);
  if (second == std::string_view::npos) return 0;
  const auto url = platform::URL::parse(text.substr(0, first));
  if (!url) return 0;
  int status = 0;
  for (char c : text.substr(first + 1, second - first - 1)) {
    if (c < '0' || c > '9' || status > 999) return 0;
    status = status * 10 + (c - '0');
  }
  platform::URLRequest request(*url);
  request.httpMethod = "POST";
  request.setValue("Basic abc", "Authorization");
  if (auto next = platform::redirectRequest(request, status, {{"Location", std::string(text.substr(second + 1))}})) {
    (void)next->url.string();
  }
  return 0;
}
