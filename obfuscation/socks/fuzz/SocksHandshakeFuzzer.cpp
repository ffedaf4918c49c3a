// The SOCKS5 greeting and request from an untrusted local client, fed from memory.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "obfuscation/core/VpnObfsError.hpp"
#include "obfuscation/socks/SocksServer.hpp"

// Input that has run out reads as an empty chunk, which stands for end of stream; a VpnObfsError
// is a normal outcome, while a broken rule traps.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t position = 0;
  std::size_t written = 0;
  const auto read = [&](std::int64_t maximum) {
    if (maximum < 1) __builtin_trap();
    const std::size_t count = std::min(size - position, static_cast<std::size_t>(maximum));
    obfuscation::Data chunk(data + position, data + position + count);
    position += count;
    return chunk;
  };
  const auto write = [&](const obfuscation::Data& bytes) { written += bytes.size(); };
  try {
    const auto request = obfuscation::SocksServer::negotiate(read, write);
    // A request that was accepted has had the 2-byte method choice written and no reply yet.
    if (request.destination.host.empty() || written != 2) __builtin_trap();
  } catch (const obfuscation::VpnObfsError&) {
  }
  // The longest answer is the method choice plus one failure reply, 2 + 10 = 12 bytes.
  if (written > 12) __builtin_trap();
  return 0;
}
