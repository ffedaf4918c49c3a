#include "obfuscation/crypto/SecretBox.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "obfuscation/crypto/OpenSSLHandles.hpp"

namespace obfuscation::SecretBox {
namespace {

using State = std::array<std::uint32_t, 16>;

std::uint32_t loadUInt32LittleEndian(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

State initialState(ByteView key, ByteView input) {
  const auto& constant = sigma();
  State x;
  for (std::size_t i = 0; i < 4; ++i) {
    x[i * 5] = loadUInt32LittleEndian(constant.data() + 4 * i);  // words 0, 5, 10, 15
    x[1 + i] = loadUInt32LittleEndian(key.data() + 4 * i);
    x[11 + i] = loadUInt32LittleEndian(key.data() + 16 + 4 * i);
    x[6 + i] = loadUInt32LittleEndian(input.data() + 4 * i);
  }
  return x;
}

void quarterRound(State& x, int a, int b, int c, int d) {
  x[b] ^= std::rotl(x[a] + x[d], 7);
  x[c] ^= std::rotl(x[b] + x[a], 9);
  x[d] ^= std::rotl(x[c] + x[b], 13);
  x[a] ^= std::rotl(x[d] + x[c], 18);
}

State twentyRounds(State x) {
  for (int i = 0; i < 10; ++i) {
    quarterRound(x, 0, 4, 8, 12);
    quarterRound(x, 5, 9, 13, 1);
    quarterRound(x, 10, 14, 2, 6);
    quarterRound(x, 15, 3, 7, 11);
    quarterRound(x, 0, 1, 2, 3);
    quarterRound(x, 5, 6, 7, 4);
    quarterRound(x, 10, 11, 8, 9);
    quarterRound(x, 15, 12, 13, 14);
  }
  return x;
}

std::uint32_t littleEndian(std::uint32_t word) {
  if constexpr (std::endian::native == std::endian::big) return __builtin_bswap32(word);
  return word;
}

void xorWord(std::uint8_t* bytes, std::uint32_t keystream) {
  std::uint32_t word;
  std::memcpy(&word, bytes, 4);
  word ^= littleEndian(keystream);
  std::memcpy(bytes, &word, 4);
}

// Several consecutive blocks at once, one in each lane of a vector, is most of the stream's
// speed: four lanes anywhere, eight where AVX2 (with AVX-512's rotate where present) runs.
using Lanes4 = std::uint32_t __attribute__((vector_size(16)));
using Lanes8 = std::uint32_t __attribute__((vector_size(32)));

// Rotations written in place: a helper returning a vector would change its ABI between the
// targets below.
template <typename Lanes>
[[gnu::always_inline]] inline void quarterRound(Lanes& a, Lanes& b, Lanes& c, Lanes& d) {
  Lanes t = a + d;
  b ^= (t << 7) | (t >> 25);
  t = b + a;
  c ^= (t << 9) | (t >> 23);
  t = c + b;
  d ^= (t << 13) | (t >> 19);
  t = d + c;
  a ^= (t << 18) | (t >> 14);
}

// XORs 64 * lanes bytes with the blocks counter, counter + 1, ... of the stream that start
// describes. The state stays in sixteen locals so that it lives in registers.
template <typename Lanes>
[[gnu::always_inline]] inline void xorBlocks(const State& start, std::uint64_t counter, std::uint8_t* data) {
  constexpr int lanes = sizeof(Lanes) / sizeof(std::uint32_t);
  Lanes counterLow{}, counterHigh{};
  for (int lane = 0; lane < lanes; ++lane) {
    const std::uint64_t block = counter + static_cast<std::uint64_t>(lane);
    counterLow[lane] = static_cast<std::uint32_t>(block);
    counterHigh[lane] = static_cast<std::uint32_t>(block >> 32);
  }
  // Broadcasts written out: a lambda here would not share the caller's vector target.
  Lanes x0 = Lanes{} + start[0], x1 = Lanes{} + start[1], x2 = Lanes{} + start[2], x3 = Lanes{} + start[3],
        x4 = Lanes{} + start[4], x5 = Lanes{} + start[5], x6 = Lanes{} + start[6], x7 = Lanes{} + start[7],
        x8 = counterLow, x9 = counterHigh, x10 = Lanes{} + start[10], x11 = Lanes{} + start[11],
        x12 = Lanes{} + start[12], x13 = Lanes{} + start[13], x14 = Lanes{} + start[14], x15 = Lanes{} + start[15];
  for (int i = 0; i < 10; ++i) {
    quarterRound(x0, x4, x8, x12);
    quarterRound(x5, x9, x13, x1);
    quarterRound(x10, x14, x2, x6);
    quarterRound(x15, x3, x7, x11);
    quarterRound(x0, x1, x2, x3);
    quarterRound(x5, x6, x7, x4);
    quarterRound(x10, x11, x8, x9);
    quarterRound(x15, x12, x13, x14);
  }
  const Lanes x[16] = {x0 + start[0], x1 + start[1], x2 + start[2], x3 + start[3], x4 + start[4], x5 + start[5],
                       x6 + start[6], x7 + start[7], x8 + counterLow, x9 + counterHigh, x10 + start[10],
                       x11 + start[11], x12 + start[12], x13 + start[13], x14 + start[14], x15 + start[15]};
  for (int lane = 0; lane < lanes; ++lane) {
    for (std::size_t i = 0; i < 16; ++i) xorWord(data + 64 * lane + 4 * i, x[i][lane]);
  }
  OPENSSL_cleanse(const_cast<Lanes*>(x), sizeof x);
}

// The whole stream from start's counter on; the counter after the last whole block.
template <typename Lanes>
[[gnu::always_inline]] inline std::uint64_t xorStream(const State& start, std::uint64_t counter,
                                                    std::span<std::uint8_t> data) {
  constexpr std::size_t width = sizeof(Lanes) * 16;
  std::size_t offset = 0;
  for (; offset + width <= data.size(); offset += width, counter += width / 64) {
    xorBlocks<Lanes>(start, counter, data.data() + offset);
  }
  if (offset < data.size()) {
    // The last blocks: a whole pass costs what one block would.
    std::array<std::uint8_t, width> stream{};
    xorBlocks<Lanes>(start, counter, stream.data());
    const std::size_t left = data.size() - offset;
    for (std::size_t i = 0; i < left; ++i) data[offset + i] ^= stream[i];
    counter += left / 64;
    OPENSSL_cleanse(stream.data(), stream.size());
  }
  return counter;
}

std::uint64_t xorStreamPlain(const State& start, std::uint64_t counter, std::span<std::uint8_t> data) {
  return xorStream<Lanes4>(start, counter, data);
}

#if defined(__x86_64__)
// Encoded with VEX, which also spares the penalty that SSE code pays after OpenSSL's AVX code.
[[gnu::target("avx2")]] std::uint64_t xorStreamAVX2(const State& start, std::uint64_t counter,
                                                   std::span<std::uint8_t> data) {
  return xorStream<Lanes8>(start, counter, data);
}

[[gnu::target("avx2,avx512f,avx512vl")]] std::uint64_t xorStreamAVX512(const State& start, std::uint64_t counter,
                                                                      std::span<std::uint8_t> data) {
  return xorStream<Lanes8>(start, counter, data);
}
#endif

using StreamFunction = std::uint64_t (*)(const State&, std::uint64_t, std::span<std::uint8_t>);

// The widths this processor runs, widest first.
const std::vector<StreamFunction>& streamFunctions() {
  static const std::vector<StreamFunction> available = [] {
    std::vector<StreamFunction> functions;
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) functions.push_back(&xorStreamAVX512);
    if (__builtin_cpu_supports("avx2")) functions.push_back(&xorStreamAVX2);
#endif
    functions.push_back(&xorStreamPlain);
    return functions;
  }();
  return available;
}

EVP_MAC* poly1305Algorithm() {
  static EVP_MAC* const mac = [] {
    EVP_MAC* fetched = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    if (fetched == nullptr) std::abort();
    return fetched;
  }();
  return mac;
}

// Block 0 gives the one-time Poly1305 key (first half) and the first 32 bytes of keystream.
struct FirstBlock {
  std::array<std::uint8_t, 32> subkey;
  std::array<std::uint8_t, 16> counter;
  std::array<std::uint8_t, 64> block;
  ~FirstBlock() {
    OPENSSL_cleanse(subkey.data(), subkey.size());
    OPENSSL_cleanse(block.data(), block.size());
  }
};

void firstBlock(FirstBlock& first, ByteView nonce, ByteView key) {
  first.subkey = hsalsa20(key, nonce.first(16));
  first.counter = streamNonce(nonce);
  first.block = salsa20Block(first.subkey, first.counter);
}

// Encryption and decryption: the same XOR, 32 bytes from block 0 and the rest from block 1 on.
void crypt(FirstBlock& first, std::span<std::uint8_t> data) {
  const std::size_t head = std::min<std::size_t>(32, data.size());
  for (std::size_t i = 0; i < head; ++i) data[i] ^= first.block[32 + i];
  if (data.size() > 32) {
    first.counter[8] = 1;
    salsa20XOR(data.subspan(32), first.counter, first.subkey);
  }
}

}  // namespace

const std::array<std::uint8_t, 16>& sigma() {
  static constexpr std::array<std::uint8_t, 16> value = {'e', 'x', 'p', 'a', 'n', 'd', ' ', '3',
                                                          '2', '-', 'b', 'y', 't', 'e', ' ', 'k'};
  return value;
}

void storeUInt32LittleEndian(std::span<std::uint8_t> bytes, std::size_t index, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[index + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::array<std::uint8_t, 32> hsalsa20(ByteView key, ByteView input) {
  const State x = twentyRounds(initialState(key, input));
  std::array<std::uint8_t, 32> out;
  constexpr int kWords[8] = {0, 5, 10, 15, 6, 7, 8, 9};
  for (std::size_t i = 0; i < 8; ++i) storeUInt32LittleEndian(out, 4 * i, x[static_cast<std::size_t>(kWords[i])]);
  return out;
}

std::array<std::uint8_t, 64> salsa20Block(ByteView key, ByteView input) {
  const State start = initialState(key, input);
  const State x = twentyRounds(start);
  std::array<std::uint8_t, 64> out;
  for (std::size_t i = 0; i < 16; ++i) storeUInt32LittleEndian(out, 4 * i, x[i] + start[i]);
  return out;
}

void salsa20XOR(std::span<std::uint8_t> data, std::array<std::uint8_t, 16>& nonceAndCounter, ByteView key) {
  salsa20XOR(data, nonceAndCounter, key, 0);
}

std::size_t streamVariantCount() { return streamFunctions().size(); }

void salsa20XOR(std::span<std::uint8_t> data, std::array<std::uint8_t, 16>& nonceAndCounter, ByteView key,
                std::size_t variant) {
  State start = initialState(key, nonceAndCounter);
  std::uint64_t counter = std::uint64_t{start[9]} << 32 | start[8];
  if (!data.empty()) counter = streamFunctions().at(variant)(start, counter, data);
  for (std::size_t i = 0; i < 8; ++i) nonceAndCounter[8 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  OPENSSL_cleanse(start.data(), sizeof start);
}

std::array<std::uint8_t, 16> streamNonce(ByteView nonce) {
  std::array<std::uint8_t, 16> out{};
  std::copy(nonce.begin() + 16, nonce.begin() + 24, out.begin());
  return out;
}

std::array<std::uint8_t, 16> poly1305(ByteView message, ByteView key) {
  openssl::MacContext context(EVP_MAC_CTX_new(poly1305Algorithm()));
  std::array<std::uint8_t, 16> tag{};
  std::size_t written = 0;
  if (!context || EVP_MAC_init(context.get(), key.data(), key.size(), nullptr) != 1 ||
      EVP_MAC_update(context.get(), message.data(), message.size()) != 1 ||
      EVP_MAC_final(context.get(), tag.data(), &written, tag.size()) != 1 || written != tag.size()) {
    // Only an exhausted allocator gets here; a made-up tag would be worse than stopping.
    std::abort();
  }
  return tag;
}

Sealer::Sealer() : mac_(EVP_MAC_CTX_new(poly1305Algorithm())) {
  if (!mac_) std::abort();
}

// A context holds nothing from one box to the next, so a copy only needs one of its own.
Sealer::Sealer(const Sealer&) : Sealer() {}

Sealer& Sealer::operator=(const Sealer&) {
  if (!mac_) *this = Sealer();
  return *this;
}

void Sealer::tag(ByteView message, ByteView key, std::uint8_t* out) {
  std::size_t written = 0;
  // Each init takes a fresh one-time key; the context itself is never reallocated.
  if (EVP_MAC_init(mac_.get(), key.data(), key.size(), nullptr) != 1 ||
      EVP_MAC_update(mac_.get(), message.data(), message.size()) != 1 ||
      EVP_MAC_final(mac_.get(), out, &written, overhead) != 1 || written != overhead) {
    std::abort();
  }
}

void Sealer::seal(std::span<std::uint8_t> box, ByteView plaintext, ByteView nonce, ByteView key) {
  FirstBlock first;
  firstBlock(first, nonce, key);
  const std::span<std::uint8_t> ciphertext = box.subspan(overhead, plaintext.size());
  if (plaintext.data() != ciphertext.data() && !plaintext.empty()) {
    std::memmove(ciphertext.data(), plaintext.data(), plaintext.size());
  }
  crypt(first, ciphertext);
  tag(ciphertext, ByteView(first.block).first(32), box.data());
}

bool Sealer::open(std::span<std::uint8_t> plaintext, ByteView box, ByteView nonce, ByteView key) {
  if (box.size() < overhead) return false;
  FirstBlock first;
  firstBlock(first, nonce, key);
  const ByteView ciphertext = box.subspan(overhead);
  std::array<std::uint8_t, overhead> expected;
  tag(ciphertext, ByteView(first.block).first(32), expected.data());
  if (!CryptoPrimitives::constantTimeEquals(expected, box.first(overhead))) return false;
  if (plaintext.data() != ciphertext.data() && !ciphertext.empty()) {
    std::memmove(plaintext.data(), ciphertext.data(), ciphertext.size());
  }
  crypt(first, plaintext.first(ciphertext.size()));
  return true;
}

Data seal(ByteView plaintext, ByteView nonce, ByteView key) {
  thread_local Sealer sealer;
  Data box(overhead + plaintext.size());
  sealer.seal(box, plaintext, nonce, key);
  return box;
}

std::pair<Data, bool> open(ByteView box, ByteView nonce, ByteView key) {
  thread_local Sealer sealer;
  if (box.size() < overhead) return {Data{}, false};
  Data plaintext(box.size() - overhead);
  if (!sealer.open(plaintext, box, nonce, key)) return {Data{}, false};
  return {std::move(plaintext), true};
}

}  // namespace obfuscation::SecretBox
