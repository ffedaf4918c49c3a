// The url and front options as arbitrary text: a profile or its invalidArgument error.
#include <cstddef>
#include <cstdint>
#include <string>

#include "obfuscation/core/VpnObfsError.hpp"
#include "obfuscation/transports/meeklite/MeekLiteProfile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first NUL splits url from front; without one there is no front.
  const std::string input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\0');
  const std::string url = input.substr(0, split);
  const std::optional<std::string> front =
      split == std::string::npos ? std::nullopt : std::optional<std::string>(input.substr(split + 1));
  try {
    const obfuscation::MeekLiteProfile profile(url, front);
    (void)profile.remoteDescription();
  } catch (const obfuscation::VpnObfsError& error) {
    if (error.kind() != obfuscation::VpnObfsError::Kind::invalidArgument) __builtin_trap();
  }
  return 0;
}
