// Endpoint text from configuration: any input parses or fails with the library's error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "obfuscation/core/Endpoints.hpp"
#include "obfuscation/core/VpnObfsError.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto endpoint = obfuscation::NetworkEndpoint::parsing(text);
    if (endpoint.host.empty() || endpoint.port < 0 || endpoint.port > 65535) __builtin_trap();
    (void)endpoint.text();
  } catch (const obfuscation::VpnObfsError&) {
  }
  return 0;
}
