// Rich text as our resources (or a replaced resource file) bring it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/ui/RTFReader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = platform::readRTF(std::string_view(reinterpret_cast<const char*>(data), size));
  // What comes out is never longer than a few bytes per byte that went in.
  if (text && text->length() > 4 * size + 16) __builtin_trap();
  return 0;
}
