// The built-in OpenSSL curves that can actually make keys with the loaded providers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvantis::crypto {

struct OpenSSLECCurveDescriptor {
  std::int32_t nid = 0;
  std::string shortName;

  friend bool operator==(const OpenSSLECCurveDescriptor&, const OpenSSLECCurveDescriptor&) = default;
};

// Every built-in curve on which a throw-away key could be generated, sorted by short name.
// Probed once per process; concurrent first callers wait for that one probe.
const std::vector<OpenSSLECCurveDescriptor>& usableOpenSSLCurves();

// false for 0 (without probing anything), else whether the curve is usable.
bool isSupportedCurveNID(std::int32_t nid);

}  // namespace corvantis::crypto
