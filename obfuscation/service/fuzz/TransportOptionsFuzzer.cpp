// Transport name, options and secrets from lines of "key=value" text; the first line is the
// transport name, a line "--" starts the secrets.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "obfuscation/core/VpnObfsError.hpp"
#include "obfuscation/service/VpnObfsSocksService.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream input(std::string(reinterpret_cast<const char*>(data), size));
  std::string transport;
  std::getline(input, transport);
  obfuscation::VpnObfsTransport::Options options, secrets;
  auto* target = &options;
  std::string line;
  while (std::getline(input, line)) {
    if (line == "--") {
      target = &secrets;
      continue;
    }
    const auto equals = line.find('=');
    (*target)[line.substr(0, equals)] = equals == std::string::npos ? std::string() : line.substr(equals + 1);
  }
  try {
    obfuscation::VpnObfsTransport parsed(transport, options, secrets);
    (void)parsed.makeTransportConfiguration();
  } catch (const obfuscation::VpnObfsError&) {
  }
  return 0;
}
