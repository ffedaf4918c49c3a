/*
 * Turns a 24-byte seed into a repeatable stream of 8-byte blocks by hashing each block into a
 * running SipHash digest and taking the result as the next block. Integers and permutations are
 * drawn from that one stream, and each draw moves it on. Two holders of a seed therefore agree
 * only if they make the same calls, with the same arguments, in the same order.
 */
#include "obfuscation/crypto/SipHashDRBG.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <string>

#include "obfuscation/core/BinaryEncoding.hpp"
#include "obfuscation/core/VpnObfsError.hpp"

namespace obfuscation {
namespace {

std::uint64_t loadLittleEndian(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

void sipRound(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

}  // namespace

SipHash24Digest::SipHash24Digest(ByteView key) {
  assert(key.size() == 16);
  k0 = loadLittleEndian(key.data());
  k1 = loadLittleEndian(key.data() + 8);
  v0 = k0 ^ 0x736f6d6570736575ULL;
  v1 = k1 ^ 0x646f72616e646f6dULL;
  v2 = k0 ^ 0x6c7967656e657261ULL;
  v3 = k1 ^ 0x7465646279746573ULL;
}

void SipHash24Digest::compress(std::uint64_t word) {
  v3 ^= word;
  sipRound(v0, v1, v2, v3);
  sipRound(v0, v1, v2, v3);
  v0 ^= word;
}

void SipHash24Digest::update(ByteView data) {
  // The cast lets the count wrap at 256, so 300 absorbed bytes are recorded as 44.
  totalCount = static_cast<std::uint8_t>(totalCount + data.size());
  std::size_t offset = 0;
  if (bufferedCount > 0) {
    while (bufferedCount < 8 && offset < data.size()) buffer[static_cast<std::size_t>(bufferedCount++)] = data[offset++];
    if (bufferedCount < 8) return;
    compress(loadLittleEndian(buffer.data()));
    bufferedCount = 0;
  }
  // Whole words skip the buffer and only a tail of at most 7 bytes is kept. finalize relies on
  // this, since byte 7 must be free for the count.
  for (; offset + 8 <= data.size(); offset += 8) compress(loadLittleEndian(data.data() + offset));
  while (offset < data.size()) buffer[static_cast<std::size_t>(bufferedCount++)] = data[offset++];
}

std::uint64_t SipHash24Digest::finalize() const {
  SipHash24Digest copy = *this;
  // compress leaves old bytes in the buffer, so without this zeroing earlier input would leak into
  // the padding and change the hash.
  for (int i = copy.bufferedCount; i < 7; ++i) copy.buffer[static_cast<std::size_t>(i)] = 0;
  copy.buffer[7] = totalCount;
  copy.compress(loadLittleEndian(copy.buffer.data()));
  copy.v2 ^= 0xff;
  for (int round = 0; round < 4; ++round) sipRound(copy.v0, copy.v1, copy.v2, copy.v3);
  return copy.v0 ^ copy.v1 ^ copy.v2 ^ copy.v3;
}

DRBGSeed DRBGSeed::fromBytes(ByteView bytes) {
  if (bytes.size() < length) throw VpnObfsError::invalidArgument("invalid seed length: " + std::to_string(bytes.size()));
  return DRBGSeed{Data(bytes.begin(), bytes.begin() + length)};
}

DRBGSeed DRBGSeed::fromHex(std::string_view text) { return fromBytes(BinaryEncoding::decodeHex(text)); }

DRBGSeed DRBGSeed::random() { return fromBytes(CryptoPrimitives::randomBytes(length)); }

HashDRBG::HashDRBG(const std::optional<DRBGSeed>& seed) : HashDRBG(seed ? *seed : DRBGSeed::random(), 0) {}

// The unnamed int only sets this overload apart from the public one, which also accepts a DRBGSeed
// through its optional.
HashDRBG::HashDRBG(const DRBGSeed& seed, int) : sip(ByteView(seed.bytes).first(16)) {
  std::copy_n(seed.bytes.begin() + 16, blockLength, ofb.begin());
}

const std::array<std::uint8_t, HashDRBG::blockLength>& HashDRBG::nextBlockBytes() {
  sip.update(ofb);
  std::uint64_t h = sip.finalize();
  // The low byte goes first: a hash of 0x0102030405060708 is stored as 08 07 ... 01. The integer
  // draws read the block big-endian, so they see the hash byte-reversed.
  for (auto& byte : ofb) {
    byte = static_cast<std::uint8_t>(h);
    h >>= 8;
  }
  return ofb;
}

Data HashDRBG::nextBlock() {
  const auto& block = nextBlockBytes();
  return Data(block.begin(), block.end());
}

std::uint64_t HashDRBG::nextInt63() { return BinaryEncoding::readUInt64BigEndian(nextBlock()) & INT64_MAX; }

std::int64_t HashDRBG::randomInteger(std::int64_t bound) {
  const auto n = static_cast<std::uint64_t>(bound);
  // The largest multiple of n that fits; values from it upward would favour small remainders. For
  // n = 10 only the top six 64-bit values are drawn again, and each retry uses up a block.
  const std::uint64_t limit = UINT64_MAX / n * n;
  for (;;) {
    const std::uint64_t value = BinaryEncoding::readUInt64BigEndian(nextBlock());
    if (value < limit) return static_cast<std::int64_t>(value % n);
  }
}

std::vector<std::int64_t> HashDRBG::permutation(std::int64_t count) {
  std::vector<std::int64_t> values(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) values[static_cast<std::size_t>(i)] = i;
  // A draw is made even when it turns out that j equals i, so the stream position does not depend
  // on whether a swap happened.
  for (std::int64_t i = count - 1; i >= 1; --i) {
    const std::int64_t j = randomInteger(i + 1);
    if (j != i) std::swap(values[static_cast<std::size_t>(i)], values[static_cast<std::size_t>(j)]);
  }
  return values;
}

}  // namespace obfuscation
