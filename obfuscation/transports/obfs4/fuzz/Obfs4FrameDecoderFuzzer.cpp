// obfs4 frames from an untrusted server through the reader, fed from memory in pieces.
#include <cstddef>
#include <cstdint>

#include "obfuscation/core/VpnObfsError.hpp"
#include "obfuscation/transports/obfs4/Obfs4Transport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace obfuscation;
  static const Data keyMaterial(72, 0x5a);
  if (size < 1) return 0;
  const std::size_t step = 1 + data[0] * 97;
  std::size_t position = 1;
  // Built once: a seed frame reseeding it for later inputs does no harm.
  static const auto state =
      std::make_shared<Obfs4DistributionState>(Obfs4IATMode::enabled, false, DRBGSeed::fromBytes(Data(24, 1)));
  Obfs4Reader reader(
      [&](std::int64_t maximum, std::optional<double>) {
        if (maximum != Obfs4Reader::connectionReadLength) __builtin_trap();
        const std::size_t count = std::min({size - position, step, static_cast<std::size_t>(maximum)});
        Data chunk(data + position, data + position + count);
        position += count;
        return chunk;
      },
      state, Obfs4TimeoutPolicy{}, Obfs4FrameDecoder(keyMaterial), {});
  try {
    for (;;) {
      const Data bytes = reader.read(32768);
      if (bytes.empty() || bytes.size() > 32768) __builtin_trap();
      // Never more than one frame and one read are held.
      if (reader.bufferedCount() > 1448 + Obfs4Reader::connectionReadLength) __builtin_trap();
    }
  } catch (const VpnObfsError&) {
  } catch (const Obfs4FramingError& error) {
    if (error.kind() == Obfs4FramingError::Kind::again) __builtin_trap();
  }
  return 0;
}
