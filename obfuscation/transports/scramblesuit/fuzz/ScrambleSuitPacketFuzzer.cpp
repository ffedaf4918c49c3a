// The packet reader over arbitrary bytes. An odd first byte turns the rest into valid server
// packets (payload, ticket, seed; lengths from the input) with one byte then flipped, so that
// the paths behind the MAC check are reached too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "obfuscation/core/BinaryEncoding.hpp"
#include "obfuscation/core/VpnObfsError.hpp"
#include "obfuscation/crypto/CryptoPrimitives.hpp"
#include "obfuscation/transports/scramblesuit/ScrambleSuitTransport.hpp"

using namespace obfuscation;

namespace {

// Each record is a type byte, a length byte and the payload. The bytes 6, 42 give type 1 (6 % 5)
// and length 2 (42 % 40). One cipher state runs through the whole loop, so packets decrypt only in
// the order they are built.
Data serverPackets(const uint8_t* bytes, size_t size, const Data& keyMaterial) {
  ScrambleSuitCryptoState state(keyMaterial, {40, 32}, {72, 8}, {112, 32});
  Data out;
  for (size_t at = 0; at + 2 <= size;) {
    const std::uint8_t type = bytes[at] % 5;
    // Lengths run from 0 to 39, so seed payloads fall below, on and above 32 bytes.
    const size_t length = bytes[at + 1] % 40;
    at += 2;
    // The loop condition keeps at within size here, so the subtraction cannot wrap; a record cut
    // short takes what is left.
    const size_t take = length < size - at ? length : size - at;
    Data payload(bytes + at, bytes + at + take);
    at += take;
    Data plain = BinaryEncoding::uint16BigEndianBytes(static_cast<std::uint16_t>(take + 3));
    const Data payloadLength = BinaryEncoding::uint16BigEndianBytes(static_cast<std::uint16_t>(take));
    plain.insert(plain.end(), payloadLength.begin(), payloadLength.end());
    plain.push_back(type);
    plain.insert(plain.end(), payload.begin(), payload.end());
    plain.insert(plain.end(), 3, 0);
    const Data cipher = state.stream.update(plain);
    Data mac = CryptoPrimitives::hmacSHA256(state.macKey, cipher);
    mac.resize(16);
    out.insert(out.end(), mac.begin(), mac.end());
    out.insert(out.end(), cipher.begin(), cipher.end());
  }
  // A non-empty out means at least one record was read, so bytes[0] exists.
  if (!out.empty()) out[(bytes[0] * 131u) % out.size()] ^= 0x01;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 1) return 0;
  const Data keyMaterial = CryptoPrimitives::hkdfExpandSHA256(Data(32, 0x33), {}, 144);
  const Data input = (bytes[0] & 1) ? serverPackets(bytes + 1, size - 1, keyMaterial) : Data(bytes + 1, bytes + size);
  auto distribution = std::make_shared<ScrambleSuitDistributionState>(DRBGSeed::fromBytes(Data(24, 0x01)));
  ScrambleSuitReader reader(nullptr, distribution, ScrambleSuitCryptoState(keyMaterial, {40, 32}, {72, 8}, {112, 32}),
                            ScrambleSuitTimeoutPolicy{});
  reader.appendReceived(input);
  std::size_t delivered = 0;
  try {
    for (;;) {
      // Asks for 1 to 64 bytes. With no connection, the loop ends when the reader throws, at a bad
      // packet or at the end of the input.
      const Data chunk = reader.read(1 + bytes[0] % 64);
      if (chunk.empty() || chunk.size() > 64u) std::abort();
      delivered += chunk.size();
      // Each payload byte takes up one wire byte, so more output than input would mean invented or
      // repeated data.
      if (delivered > input.size()) std::abort();
    }
  } catch (const VpnObfsError&) {
  }
  return 0;
}
