// The OpenVPN program's PKCS#11 listing as the editor reads it, and a providers field's text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "CorvantisCrypto/Certificates/Certificate.hpp"
#include "Tamberlyn/Editor/PKCS11Listing.hpp"
#include "Tamberlyn/OpenVPN/PKCS11ID.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  size_t start = 0;
  // The `<=` keeps the empty line after a final newline: "a\n" gives "a" and "". Without a newline
  // the end is held to the size, and the next start lies past it, which ends the loop.
  while (start <= text.size()) {
    const size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  for (const auto& entry : tamberlyn::parsePKCS11Listing(lines)) {
    // A listing entry must have its certificate, whatever the input.
    if (!entry || !entry->certificate) __builtin_trap();
    (void)entry->displayName();
  }
  size_t total = 0;
  for (const auto& provider : tamberlyn::splitPKCS11Providers(text)) total += provider.size();
  // Providers are parts of the text, so together they cannot be longer than it.
  if (total > text.size()) __builtin_trap();
  return 0;
}
