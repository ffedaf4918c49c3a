// The obfs4 server reply from an untrusted server, fed from memory in pieces the input chooses.
#include <cstddef>
#include <cstdint>

#include "obfuscation/core/VpnObfsError.hpp"
#include "obfuscation/transports/obfs4/Obfs4Transport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace obfuscation;
  static const auto keypair = Ntor::Keypair::generate(true);
  static const auto identity = Ntor::Keypair::generate(false).publicKey;
  static const auto nodeID = Ntor::NodeID::fromBytes(Data(20, 7));
  if (size < 1) return 0;
  // The first byte picks the read size, so that split replies are tried too.
  const std::size_t step = 1 + data[0] * 37;
  std::size_t position = 1;
  std::size_t received = 0;
  const auto read = [&](std::int64_t maximum) {
    if (maximum != 8192) __builtin_trap();
    const std::size_t count = std::min({size - position, step, static_cast<std::size_t>(maximum)});
    received += count;
    // The reply ends by byte 8192; one more read is the most ever taken.
    if (received > 8192 + step) __builtin_trap();
    Data chunk(data + position, data + position + count);
    position += count;
    return chunk;
  };
  try {
    Obfs4TransportClient::performHandshake([](const Data&) {}, read, nodeID, identity, keypair);
  } catch (const VpnObfsError&) {
  } catch (const Obfs4HandshakeError& error) {
    if (error.kind() == Obfs4HandshakeError::Kind::markNotFoundYet) __builtin_trap();
  }
  return 0;
}
