// A server's Elligator2 representative off the wire: any bytes make a public key or fail with the
// library's error.
#include <cstddef>
#include <cstdint>

#include "obfuscation/core/VpnObfsError.hpp"
#include "obfuscation/crypto/Ntor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace obfuscation;
  try {
    const auto representative = Ntor::Representative::fromBytes(ByteView(data, size));
    const auto key = Ntor::PublicKey::fromRepresentative(representative);
    if (key.raw.size() != 32 || (key.raw[31] & 0x80) != 0) __builtin_trap();
  } catch (const VpnObfsError& error) {
    if (error.kind() != VpnObfsError::Kind::invalidArgument) __builtin_trap();
  }
  return 0;
}
