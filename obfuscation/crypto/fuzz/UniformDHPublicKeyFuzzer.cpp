// A peer's UniformDH value off the wire: any bytes make a checked key or fail with the library's
// error; a key that passes yields a 192-byte secret.
#include <cstddef>
#include <cstdint>

#include "obfuscation/core/VpnObfsError.hpp"
#include "obfuscation/crypto/UniformDH.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace obfuscation;
  static const UniformDH::PrivateKey privateKey = UniformDH::PrivateKey::fromBytes(corvantis::Data(192, 0x5A));
  try {
    const auto key = UniformDH::PublicKey::fromBytes(obfuscation::ByteView(data, size));
    if (key.raw.size() != 192) __builtin_trap();
    if (UniformDH::sharedSecret(privateKey, key).size() != 192) __builtin_trap();
  } catch (const VpnObfsError& error) {
    if (error.kind() != VpnObfsError::Kind::invalidArgument && error.kind() != VpnObfsError::Kind::protocolViolation) {
      __builtin_trap();
    }
  }
  return 0;
}
