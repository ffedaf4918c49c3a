// Time of generating DH parameters (2048 bits by default) with the progress callback counting
// OpenSSL's calls, and the check that the result reads back. Run by hand:
//
//   dh-parameters-benchmark [--bits 2048]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CorvantisCrypto/PKI/DiffieHellmanParameters.hpp"
#include "CorvantisCrypto/PKI/PKIError.hpp"

int main(int argc, char** argv) {
  long bits = 2048;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--bits") == 0) bits = std::atol(argv[i + 1]);
  using corvantis::crypto::OpenVPNDiffieHellmanParameters;
  long calls = 0;
  const auto start = std::chrono::steady_clock::now();
  try {
    const auto parameters = OpenVPNDiffieHellmanParameters::generate(bits, 2, [&](std::int32_t, std::int32_t) {
      ++calls;
      return 1;
    });
    const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
    const bool readsBack = OpenVPNDiffieHellmanParameters::fromDerData(parameters.derData()) == parameters;
    std::printf("%ld bits: %.1f s, %ld progress calls, %zu DER bytes, reads back: %s\n", parameters.bitLength(),
                elapsed.count(), calls, parameters.derData().size(), readsBack ? "yes" : "no");
    return readsBack ? 0 : 1;
  } catch (const corvantis::crypto::PKIError& error) {
    std::printf("%s\n", error.what());
    return 1;
  }
}
