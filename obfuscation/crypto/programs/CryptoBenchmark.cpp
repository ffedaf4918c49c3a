// Throughput of the obfs4 primitives: secretbox seal and open at the 1448-byte frame size, and
// keypair generation with and without Elligator2. Prints one line per measurement.
//
//   obfs-crypto-benchmark [SECONDS per measurement, default 1]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "obfuscation/crypto/Ntor.hpp"
#include "obfuscation/crypto/SecretBox.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Calls operation in batches of 16 between clock reads, so that reading the clock weighs little
// against a cheap operation. A batch that has begun runs to its end, even past the deadline, which
// is why the rate divides by the time measured and not by the time asked for.
template <typename F>
double perSecond(double seconds, F&& operation) {
  long count = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    for (int i = 0; i < 16; ++i) operation();
    count += 16;
  }
  return static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace obfuscation;
  // Text that is not a number becomes 0.0; the timing loops then do not run and their counts stay
  // 0.
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  constexpr std::size_t kFrame = 1448;
  const Data key = CryptoPrimitives::randomBytes(32);
  const Data nonce = CryptoPrimitives::randomBytes(24);
  const Data frame = CryptoPrimitives::randomBytes(kFrame);
  const Data box = SecretBox::seal(frame, nonce, key);
  // Writes to a volatile must happen, so feeding each result's size into it keeps the measured
  // calls from being optimized away.
  volatile std::size_t sink = 0;

  const double seals = perSecond(seconds, [&] { sink = sink + SecretBox::seal(frame, nonce, key).size(); });
  const double opens = perSecond(seconds, [&] { sink = sink + SecretBox::open(box, nonce, key).first.size(); });
  const double elligator = perSecond(seconds, [&] { sink = sink + Ntor::Keypair::generate(true).publicKey.raw.size(); });
  const double plain = perSecond(seconds, [&] { sink = sink + Ntor::Keypair::generate(false).publicKey.raw.size(); });

  // MB means 10^6 plaintext bytes: 500,000 seals per second print as 724.0 MB/s.
  std::printf("secretbox seal  %7.1f MB/s (%zu-byte frames)\n", seals * kFrame / 1e6, kFrame);
  std::printf("secretbox open  %7.1f MB/s (%zu-byte frames)\n", opens * kFrame / 1e6, kFrame);
  std::printf("keypair elligator %7.0f per second\n", elligator);
  std::printf("keypair plain     %7.0f per second\n", plain);
  return 0;
}
