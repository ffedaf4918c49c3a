// What a tls-crypt-v2 server reads from outside: client key files (as clients send their wrapped
// keys) unwrapped under a fixed server key, and key files as PEM text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "CorvantisCrypto/PKI/PKIError.hpp"
#include "CorvantisCrypto/PKI/TLSCryptV2.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvantis::crypto;
  static const auto server = OpenVPNTLSCryptV2ServerKey::fromRawData(corvantis::Data(128, 0x5a));
  try {
    const auto unwrapped = server.unwrapClientKey(OpenVPNTLSCryptV2ClientKey::fromRawData(corvantis::Data(data, data + size)));
    if (unwrapped.keyData.size() != 256) std::abort();
  } catch (const PKIError&) {
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto client = OpenVPNTLSCryptV2ClientKey::fromPemString(text);
    if (OpenVPNTLSCryptV2ClientKey::fromPemString(client.pemString()) != client) std::abort();
    server.unwrapClientKey(client);
  } catch (const PKIError&) {
  }
  try {
    const auto key = OpenVPNTLSCryptV2ServerKey::fromPemString(text);
    if (key.rawData().size() != 128) std::abort();
  } catch (const PKIError&) {
  }
  return 0;
}
