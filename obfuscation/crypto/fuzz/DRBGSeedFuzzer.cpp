// Seed text from configuration: any input makes a 24-byte seed or fails with the library's error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "obfuscation/core/VpnObfsError.hpp"
#include "obfuscation/crypto/SipHashDRBG.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto seed = obfuscation::DRBGSeed::fromHex(text);
    if (seed.bytes.size() != obfuscation::DRBGSeed::length) __builtin_trap();
    obfuscation::HashDRBG drbg(seed);
    (void)drbg.randomInteger(1449);
  } catch (const obfuscation::VpnObfsError& error) {
    if (error.kind() != obfuscation::VpnObfsError::Kind::invalidArgument) __builtin_trap();
  }
  return 0;
}
