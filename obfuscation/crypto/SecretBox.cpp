#include "obfuscation/crypto/SecretBox.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>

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

void incrementCounter(std::array<std::uint8_t, 16>& nonceAndCounter) {
  unsigned carry = 1;
  for (std::size_t i = 8; i < 16; ++i) {
    carry += nonceAndCounter[i];
    nonceAndCounter[i] = static_cast<std::uint8_t>(carry);
    carry >>= 8;
  }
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
  for (std::size_t offset = 0; offset < data.size(); offset += 64) {
    auto block = salsa20Block(key, nonceAndCounter);
    const std::size_t take = std::min<std::size_t>(64, data.size() - offset);
    for (std::size_t i = 0; i < take; ++i) data[offset + i] ^= block[i];
    if (take == 64) incrementCounter(nonceAndCounter);
    OPENSSL_cleanse(block.data(), block.size());
  }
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

Data seal(ByteView plaintext, ByteView nonce, ByteView key) {
  FirstBlock first;
  firstBlock(first, nonce, key);
  Data box(overhead + plaintext.size());
  std::copy(plaintext.begin(), plaintext.end(), box.begin() + overhead);
  const std::span<std::uint8_t> ciphertext(box.data() + overhead, plaintext.size());
  crypt(first, ciphertext);
  const auto tag = poly1305(ciphertext, ByteView(first.block).first(32));
  std::copy(tag.begin(), tag.end(), box.begin());
  return box;
}

std::pair<Data, bool> open(ByteView box, ByteView nonce, ByteView key) {
  if (box.size() < overhead) return {Data{}, false};
  FirstBlock first;
  firstBlock(first, nonce, key);
  const ByteView ciphertext = box.subspan(overhead);
  const auto expected = poly1305(ciphertext, ByteView(first.block).first(32));
  if (!CryptoPrimitives::constantTimeEquals(expected, box.first(overhead))) return {Data{}, false};
  Data plaintext(ciphertext.begin(), ciphertext.end());
  crypt(first, plaintext);
  return {std::move(plaintext), true};
}

}  // namespace obfuscation::SecretBox
