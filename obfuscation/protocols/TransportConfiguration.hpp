// The one transport a running service uses, with its profile. The runtime names no transport
// type anywhere else: makeClient() is the seam.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "obfuscation/core/RelayChannel.hpp"
#include "obfuscation/core/TransportKind.hpp"
#include "obfuscation/transports/obfs2/Obfs2Transport.hpp"
#include "obfuscation/transports/obfs3/Obfs3Profile.hpp"
#include "obfuscation/transports/meeklite/MeekLiteProfile.hpp"
#include "obfuscation/transports/obfs4/Obfs4Profile.hpp"
#include "obfuscation/transports/scramblesuit/ScrambleSuitProfile.hpp"

namespace obfuscation {

class TransportConfiguration {
 public:
  using Case = std::variant<Obfs2Profile, Obfs3Profile, Obfs4Profile, ScrambleSuitProfile, MeekLiteProfile>;

  explicit TransportConfiguration(Case value) : value_(std::move(value)) {}

  static TransportConfiguration obfs2();
  static TransportConfiguration obfs3();
  // Both throw the profile's error for a mode other than 0, 1 and 2; the credentials are not
  // decoded here.
  static TransportConfiguration obfs4(std::string cert, long long iatMode, bool biasedDistribution);
  static TransportConfiguration obfs4(std::string nodeID, std::string publicKey, long long iatMode,
                                      bool biasedDistribution);
  static TransportConfiguration scrambleSuit(std::string_view password);
  // Throws the profile's invalidArgument error.
  static TransportConfiguration meekLite(std::string_view url, std::optional<std::string> front);

  TransportKind kind() const;
  const Case& value() const { return value_; }
  // A fresh client holding a copy of the profile; cannot fail.
  std::shared_ptr<TransportClient> makeClient() const;

 private:
  Case value_;
};

}  // namespace obfuscation
