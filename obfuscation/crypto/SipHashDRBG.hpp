// The deterministic byte stream that obfs4 and ScrambleSuit share with their server: SipHash-2-4
// run in output-feedback fashion over a 24-byte seed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "obfuscation/crypto/CryptoPrimitives.hpp"

namespace obfuscation {

// Streaming SipHash-2-4; a value, so copies are independent.
class SipHash24Digest {
 public:
  // The key is 16 bytes.
  explicit SipHash24Digest(ByteView key);

  void update(ByteView data);
  // The hash of everything absorbed so far; the digest itself is left as it was, so it can go on
  // absorbing.
  std::uint64_t finalize() const;

 private:
  void compress(std::uint64_t word);

  std::uint64_t v0, v1, v2, v3;
  std::uint64_t k0, k1;
  std::array<std::uint8_t, 8> buffer{};
  int bufferedCount = 0;
  std::uint8_t totalCount = 0;  // only the low byte of the length enters the final block
};

struct DRBGSeed {
  static constexpr std::size_t length = 24;

  Data bytes;  // 0-15 the SipHash key, 16-23 the first feedback block

  // The first 24 bytes; fewer throw VpnObfsError::invalidArgument("invalid seed length: N").
  static DRBGSeed fromBytes(ByteView bytes);
  // Decoding errors of BinaryEncoding::decodeHex pass through.
  static DRBGSeed fromHex(std::string_view text);
  // Throws VpnObfsError::startup when the generator fails.
  static DRBGSeed random();

  bool operator==(const DRBGSeed&) const = default;
};

// One owner at a time; never shared between connections.
class HashDRBG {
 public:
  static constexpr std::size_t blockLength = 8;

  // No seed: 24 fresh secure random bytes.
  explicit HashDRBG(const std::optional<DRBGSeed>& seed = std::nullopt);

  // Block k is SipHash of seed[16..24) and blocks 1 ... k-1, little-endian; the digest keeps
  // absorbing and is never reset.
  Data nextBlock();
  // The same block without allocating; valid until the next draw.
  const std::array<std::uint8_t, blockLength>& nextBlockBytes();
  // The next block big-endian with the top bit cleared.
  std::uint64_t nextInt63();
  // Uniform in 0 ... bound - 1 by rejection; bound at least 1.
  std::int64_t randomInteger(std::int64_t bound);
  // Fisher-Yates over 0 ... count - 1, from the top down.
  std::vector<std::int64_t> permutation(std::int64_t count);

 private:
  HashDRBG(const DRBGSeed& seed, int);

  SipHash24Digest sip;
  std::array<std::uint8_t, blockLength> ofb{};
};

// What a distribution rebuild draws through.
class DeterministicRandom {
 public:
  explicit DeterministicRandom(HashDRBG generator) : drbg(std::move(generator)) {}

  HashDRBG drbg;
};

}  // namespace obfuscation
