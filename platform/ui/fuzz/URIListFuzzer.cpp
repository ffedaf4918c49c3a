// The file-URL list that drops and pastes from other programs bring.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/ui/Pasteboard.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto paths = platform::fileURLsFromURIList(std::string_view(reinterpret_cast<const char*>(data), size));
  for (auto& p : paths)
    if (!p.is_absolute()) __builtin_trap();
  return 0;
}
