// What the token window asks of its connection: the keychain identities (tokens included) that
// match a system-identity requirement, and the answer to the pending certificate request. The
// OpenVPN connection adopts it; a connection that does not is never searched.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "CorvantisCrypto/Certificates/Identity.hpp"

namespace tamberlyn {

class SystemIdentityProvider {
 public:
  virtual ~SystemIdentityProvider() = default;
  // Absent when the requirement is invalid, empty when nothing matches. Called on the token
  // window's queue; it must not wait for the main thread.
  virtual std::optional<corvantis::crypto::IdentityList> findSystemIdentity(const std::string& requirement) = 0;
  virtual void sendCertificate(const std::shared_ptr<corvantis::crypto::Identity>& identity) = 0;
};

}  // namespace tamberlyn
