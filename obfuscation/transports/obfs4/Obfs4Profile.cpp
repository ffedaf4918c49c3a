/*
 * Builds an obfs4 profile, checking the numeric mode before it becomes an enum value and leaving
 * the credentials undecoded.
 */
#include "obfuscation/transports/obfs4/Obfs4Profile.hpp"

#include "obfuscation/core/VpnObfsError.hpp"

namespace obfuscation {

Obfs4Profile::Obfs4Profile(Obfs4CredentialSource credentials, long long iatMode, bool biasedDistribution)
    : credentials(std::move(credentials)), iatMode(Obfs4IATMode::none), biasedDistribution(biasedDistribution) {
  // Checked as a long long, before the cast could turn another number into a mode without a name.
  if (iatMode < 0 || iatMode > 2) throw VpnObfsError::invalidArgument("obfs4 iat-mode must be 0, 1, or 2");
  this->iatMode = static_cast<Obfs4IATMode>(iatMode);
}

}  // namespace obfuscation
