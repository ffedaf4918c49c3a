// The obfs2 server handshake from an untrusted server, fed from memory.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "obfuscation/core/VpnObfsError.hpp"
#include "obfuscation/transports/obfs2/Obfs2Transport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const obfuscation::Data clientSeed(16, 0x42);
  std::size_t position = 0;
  const auto readExactly = [&](std::int64_t count) {
    if (count < 1) __builtin_trap();
    // Nothing past the seed, the header and the longest padding is ever asked for.
    if (position + static_cast<std::size_t>(count) > 24 + 8192) __builtin_trap();
    if (size - position < static_cast<std::size_t>(count)) throw obfuscation::VpnObfsError::io("unexpected EOF");
    obfuscation::Data chunk(data + position, data + position + count);
    position += static_cast<std::size_t>(count);
    return chunk;
  };
  try {
    auto streams = obfuscation::Obfs2TransportClient::readServerHandshake(readExactly, clientSeed);
    if (position < 24) __builtin_trap();
    const obfuscation::Data rest(data + position, data + size);
    if (streams.responder.update(rest).size() != rest.size()) __builtin_trap();
  } catch (const obfuscation::VpnObfsError&) {
  }
  return 0;
}
