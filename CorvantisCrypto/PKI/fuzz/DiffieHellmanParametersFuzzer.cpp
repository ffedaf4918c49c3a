// DH parameter files read as OpenVPN's --dh takes them: validated parameters or the PKI error.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "CorvantisCrypto/PKI/DiffieHellmanParameters.hpp"
#include "CorvantisCrypto/PKI/PKIError.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvantis::crypto;
  try {
    const auto parameters = OpenVPNDiffieHellmanParameters::fromDerData(std::span(data, size));
    if (OpenVPNDiffieHellmanParameters::fromPemString(parameters.pemString()) != parameters) std::abort();
  } catch (const PKIError&) {
  }
  try {
    OpenVPNDiffieHellmanParameters::fromPemString(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const PKIError&) {
  }
  return 0;
}
