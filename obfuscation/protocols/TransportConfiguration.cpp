/*
 * Turns user settings into a tagged profile and later into the matching transport client. The
 * factories build one profile each and wrap it in the variant, so errors from checking the input
 * come out of the factory call. kind() and makeClient() then branch on the stored alternative
 * alone, and the two must agree for each profile, since the daemon reports the configured kind at
 * startup but asks the client for it in a session.
 */
#include "obfuscation/protocols/TransportConfiguration.hpp"

#include "obfuscation/core/VpnObfsError.hpp"
#include "obfuscation/transports/meeklite/MeekLiteTransport.hpp"
#include "obfuscation/transports/obfs3/Obfs3Transport.hpp"
#include "obfuscation/transports/obfs4/Obfs4Transport.hpp"
#include "obfuscation/transports/scramblesuit/ScrambleSuitTransport.hpp"

namespace obfuscation {
namespace {

// Inherits from a set of lambdas and exposes all their call operators as one overload set, so that
// std::visit picks the lambda by the profile's type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets the compiler deduce the base classes from the lambdas in the braces, whose types cannot be
// written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

TransportConfiguration TransportConfiguration::obfs2() { return TransportConfiguration(Obfs2Profile{}); }
TransportConfiguration TransportConfiguration::obfs3() { return TransportConfiguration(Obfs3Profile{}); }

TransportConfiguration TransportConfiguration::obfs4(std::string cert, long long iatMode, bool biasedDistribution) {
  return TransportConfiguration(
      Obfs4Profile(Obfs4CredentialSource{Obfs4CredentialSource::Cert{std::move(cert)}}, iatMode, biasedDistribution));
}

// Differs from the certificate form only in the credential alternative. The two strings go in as
// node ID first and public key second; both have the same type, so the compiler cannot catch a
// swap.
TransportConfiguration TransportConfiguration::obfs4(std::string nodeID, std::string publicKey, long long iatMode,
                                                     bool biasedDistribution) {
  return TransportConfiguration(Obfs4Profile(
      Obfs4CredentialSource{Obfs4CredentialSource::Explicit{std::move(nodeID), std::move(publicKey)}}, iatMode,
      biasedDistribution));
}

TransportConfiguration TransportConfiguration::scrambleSuit(std::string_view password) {
  return TransportConfiguration(ScrambleSuitProfile(password));
}

TransportConfiguration TransportConfiguration::meekLite(std::string_view url, std::optional<std::string> front) {
  return TransportConfiguration(MeekLiteProfile(url, std::move(front)));
}

TransportKind TransportConfiguration::kind() const {
  // There is no catch-all lambda, so a profile added to the variant stops the build here and in
  // makeClient() until it is handled.
  return std::visit(Overloaded{
                        [](const Obfs2Profile&) { return TransportKind::obfs2; },
                        [](const Obfs3Profile&) { return TransportKind::obfs3; },
                        [](const Obfs4Profile&) { return TransportKind::obfs4; },
                        [](const ScrambleSuitProfile&) { return TransportKind::scrambleSuit; },
                        [](const MeekLiteProfile&) { return TransportKind::meekLite; },
                    },
                    value_);
}

std::shared_ptr<TransportClient> TransportConfiguration::makeClient() const {
  // std::visit needs one return type for all alternatives. Each lambda names the base pointer,
  // because make_shared alone would give a different type per transport.
  return std::visit(Overloaded{
                        [](const Obfs2Profile& profile) -> std::shared_ptr<TransportClient> {
                          return std::make_shared<Obfs2TransportClient>(profile);
                        },
                        [](const Obfs4Profile& profile) -> std::shared_ptr<TransportClient> {
                          return std::make_shared<Obfs4TransportClient>(profile);
                        },
                        [](const Obfs3Profile& profile) -> std::shared_ptr<TransportClient> {
                          return std::make_shared<Obfs3TransportClient>(profile);
                        },
                        [](const ScrambleSuitProfile& profile) -> std::shared_ptr<TransportClient> {
                          return std::make_shared<ScrambleSuitTransportClient>(profile);
                        },
                        [](const MeekLiteProfile& profile) -> std::shared_ptr<TransportClient> {
                          return std::make_shared<MeekLiteTransportClient>(profile);
                        },
                    },
                    value_);
}

}  // namespace obfuscation
