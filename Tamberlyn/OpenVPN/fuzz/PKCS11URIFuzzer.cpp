// Identifier texts from OpenVPN and provider listings: a URI with fewer or no attributes,
// never a crash; an id never longer than its value.

#include "Tamberlyn/OpenVPN/PKCS11ID.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const tamberlyn::PKCS11URI uri(text);
  if (uri.id && uri.id->size() > size) __builtin_trap();
  if (!(uri == tamberlyn::PKCS11URI(text))) __builtin_trap();
  if (tamberlyn::PKCS11URI::decodeIDBytes(text).size() > size) __builtin_trap();
  return 0;
}
