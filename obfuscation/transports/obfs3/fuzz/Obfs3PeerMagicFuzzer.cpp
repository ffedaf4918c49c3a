// The responder-magic search over arbitrary server bytes, arriving in chunks whose sizes the
// input picks: it must end in a found offset or one of the search's errors, never buffering past
// its limit plus one read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "obfuscation/core/VpnObfsError.hpp"
#include "obfuscation/transports/obfs3/Obfs3Transport.hpp"

using obfuscation::Data;
using obfuscation::Obfs3Reader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 2) return 0;
  const Data magic(32, 0x4d);
  const std::size_t chunk = 1 + bytes[0] * 64;
  Data buffered;
  for (std::size_t at = 1; at < size; at += chunk) {
    const std::size_t end = at + chunk < size ? at + chunk : size;
    buffered.insert(buffered.end(), bytes + at, bytes + end);
    try {
      if (const auto consumed = Obfs3Reader::findPeerMagic(buffered, magic)) {
        if (*consumed > Obfs3Reader::maximumPadding + 32 || *consumed > static_cast<std::int64_t>(buffered.size())) std::abort();
        return 0;
      }
    } catch (const obfuscation::VpnObfsError&) {
      return 0;
    }
    if (buffered.size() >= static_cast<std::size_t>(Obfs3Reader::scanLimit)) std::abort();
  }
  return 0;
}
