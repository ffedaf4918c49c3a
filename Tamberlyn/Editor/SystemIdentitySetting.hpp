// The system identity a connection's configuration names, read from its meta commands
// "system-identity" and "system-identity-cached".
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace corvantis {
class VPNConfiguration;
namespace crypto {
class Certificate;
}
}  // namespace corvantis

namespace tamberlyn {

// What a configuration's two meta commands name. The term before the colon is "thumbprint",
// "fingerprint" or "thumb"; the cache is a strict base64 DER certificate.
struct SystemIdentitySetting {
  std::string fingerprint;  // the text after the first colon
  bool onToken = false;     // a second parameter "token"
  std::shared_ptr<corvantis::crypto::Certificate> cachedCertificate;  // null when absent or unreadable
};
// None without "system-identity", without parameters, or with another term (subject and issuer
// matches are the editor's own).
std::optional<SystemIdentitySetting> readSystemIdentitySetting(const corvantis::VPNConfiguration& configuration);

}  // namespace tamberlyn
