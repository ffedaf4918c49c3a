// The client's parse of a server reply over arbitrary bytes in input-sized chunks: it ends in a
// completion, invalidHandshake or a UniformDH error, asking for more only below 1532 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "obfuscation/core/VpnObfsError.hpp"
#include "obfuscation/transports/scramblesuit/ScrambleSuitTransport.hpp"

using namespace obfuscation;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 2) return 0;
  static const UniformDH::PrivateKey key = UniformDH::PrivateKey::fromBytes(Data(192, 0x17));
  ScrambleSuitClientHandshake handshake(Data(20, 0x42), key, 0);
  handshake.generateHandshake(0);
  const std::size_t chunk = 1 + bytes[0] * 8;
  Data reply;
  for (std::size_t at = 1; at < size; at += chunk) {
    const std::size_t end = at + chunk < size ? at + chunk : size;
    reply.insert(reply.end(), bytes + at, bytes + end);
    try {
      const auto completion = handshake.completeHandshake(reply);
      if (completion.consumed > static_cast<std::int64_t>(reply.size()) || completion.sessionKey.size() != 32) std::abort();
      return 0;
    } catch (const ScrambleSuitHandshakeError& error) {
      if (error.kind() == ScrambleSuitHandshakeError::Kind::invalidHandshake) return 0;
      if (reply.size() >= static_cast<std::size_t>(ScrambleSuitClientHandshake::maximumReplyLength)) std::abort();
    } catch (const VpnObfsError&) {
      return 0;
    }
  }
  return 0;
}
