// A PKCS#11 list entry as the management interface gives it: the identifier, a line feed, then
// the base64 certificate. No object or a named one, never a crash.

#include "Tamberlyn/OpenVPN/PKCS11ID.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\n');
  const std::string uri = input.substr(0, split);
  const std::string certificate = split == std::string::npos ? std::string() : input.substr(split + 1);
  auto entry = tamberlyn::PKCS11ID::create(certificate, uri);
  if (entry) {
    if (entry->originalURIString != uri || entry->displayName().empty()) __builtin_trap();
  }
  return 0;
}
