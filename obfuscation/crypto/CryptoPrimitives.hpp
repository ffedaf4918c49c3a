// The small cryptographic toolbox every transport shares: secure random numbers, SHA-2, HMAC and
// HKDF over SHA-256, a constant-time comparison and two byte-buffer utilities. Stateless; any
// thread.
#pragma once

#include <cstdint>
#include <span>

#include "CorvantisCore/Core/Data.hpp"
#include "CorvantisCore/Core/SecureRandom.hpp"

namespace obfuscation {

using corvantis::Data;
using ByteView = std::span<const std::uint8_t>;

namespace CryptoPrimitives {

// The random operations throw VpnObfsError::startup("secure random generation failed") when the
// system generator fails, except randomDouble(), which gives 0.0.
Data randomBytes(std::size_t count);
// Leaves the bytes as they were when the draw fails.
void fillRandom(Data& bytes);
// 8 bytes, least significant first.
std::uint64_t randomUInt64();
// Uniform in 0 ... bound - 1; bound at least 1. A rejected sample is drawn again, a failed draw
// throws.
std::int64_t randomInteger(std::int64_t bound);
// lower + randomInteger(upper - lower + 1); upper not below lower.
std::int64_t randomInteger(corvantis::ClosedRange<std::int64_t> range);
// Uniform in [0, 1) in steps of 2^-53.
double randomDouble();

Data sha256(ByteView data);
Data sha512(ByteView data);
Data hmacSHA256(ByteView key, ByteView data);
// RFC 5869 extract and expand; length 0 to 8160, else VpnObfsError::invalidArgument.
Data hkdfSHA256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::int64_t length);
// RFC 5869 expand only, with the same length rules.
Data hkdfExpandSHA256(ByteView pseudoRandomKey, ByteView info, std::int64_t length);

// False at once for different lengths; otherwise no early exit.
bool constantTimeEquals(ByteView a, ByteView b);
// True for empty input; no early exit.
bool isAllZero(ByteView data);
// Zeroes every byte in place, in a way the compiler cannot drop; the length stays.
void wipe(Data& bytes);
// Lets libsodium pick the vector code for this processor, once; every caller of libsodium
// runs it first. Stops the process if libsodium cannot start (no /dev/urandom).
void initialiseSodium();

}  // namespace CryptoPrimitives
}  // namespace obfuscation
