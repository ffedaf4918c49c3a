#pragma once

// The key-derivation work reading a PKCS#12 file costs: its MAC's and its encryptions' iteration
// counts, which the file itself gives. A file that asks for billions keeps its reader busy for
// hours; readers refuse one that asks for more than real files do.

#include <openssl/pkcs12.h>

namespace platform::detail {

// Real files ask for a few thousand iterations per derivation, careful ones for about a million
// (some 0.2 s each); ten million in all stays within a few seconds.
inline constexpr long maximumPKCS12Iterations = 10'000'000;

// Whether reading `p12` as PKCS12_parse does, with `password` (none: the empty one), derives its
// keys in at most `limit` iterations in all. Key derivations other than PBKDF2 and the PKCS#12
// ones are refused.
bool pkcs12IterationsWithin(const PKCS12* p12, const char* password, long limit = maximumPKCS12Iterations);

} // namespace platform::detail
