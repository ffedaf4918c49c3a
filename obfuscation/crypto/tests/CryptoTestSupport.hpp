// Small helpers shared by the crypto tests.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "obfuscation/core/BinaryEncoding.hpp"
#include "obfuscation/core/VpnObfsError.hpp"

namespace obfuscation::cryptotest {

inline Data hex(std::string_view text) { return BinaryEncoding::decodeHex(text); }

// The library error the call throws; unsupported("no failure") when it throws nothing.
template <typename F>
VpnObfsError failureOf(F&& f) {
  try {
    f();
  } catch (const VpnObfsError& error) {
    return error;
  }
  return VpnObfsError::unsupported("no failure");
}

// The Curve25519 fixture of tools/elligator2_fixture.py, `count` cases per table; a discarded
// value when the generator did not run.
inline nlohmann::json curveFixture(int count) {
  const std::string command = "python3 " TAMBERLYN_SOURCE_DIR "/tools/elligator2_fixture.py " + std::to_string(count);
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string text;
  char buffer[4096];
  while (pipe && fgets(buffer, sizeof buffer, pipe.get())) text += buffer;
  return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace obfuscation::cryptotest
