/*
 * Turns caller-facing transport values into the TransportConfiguration a Daemon runs, and puts
 * start, stop and wait calls in front of that Daemon. The checked obfs4, ScrambleSuit and
 * meek_lite paths build the protocol profile once and discard it, so a value the profile refuses
 * throws where it is given and not when a session runs. The service constructor converts the
 * transport again, checks the listen address and passes both to the daemon. From then on the
 * service only forwards calls to it.
 */
#include "obfuscation/service/VpnObfsSocksService.hpp"

#include <cctype>
#include <charconv>

#include "obfuscation/core/VpnObfsError.hpp"

namespace obfuscation {
namespace {

// Inherits the call operator of each lambda, so std::visit picks the one for the held alternative.
// With no catch-all lambda in the visits below, a transport added to Case stops them compiling
// until it is handled.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Shared by the numeric and the text path, so callers see the same message for "3", "1.0" and 3.
VpnObfsError iatModeError() { return VpnObfsError::invalidArgument("iat-mode must be 0, 1, or 2"); }

}  // namespace

VpnObfsIATMode vpnObfsIATMode(std::int64_t value) {
  // The check must come before the cast: an enum with a fixed underlying type can hold 3 without
  // complaint, as a mode with no name.
  if (value < 0 || value > 2) throw iatModeError();
  return static_cast<VpnObfsIATMode>(value);
}

VpnObfsIATMode vpnObfsIATModeParsing(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  // std::from_chars refuses a leading '+', so the sign is taken off by hand. "+2" gives 2, "-0"
  // gives 0 and passes, and "-1" gives -1, which the range check refuses.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) throw iatModeError();
  // Also refuses a second sign. from_chars accepts a '-', so "--1" would otherwise parse as -1 and
  // be negated to 1.
  for (char c : digits)
    if (c < '0' || c > '9') throw iatModeError();
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // On overflow from_chars leaves value at 0, so without this test "99999999999999999999" would
  // pass as mode 0.
  if (error != std::errc() || end != digits.data() + digits.size()) throw iatModeError();
  return vpnObfsIATMode(negative ? -value : value);
}

nlohmann::ordered_json toJSON(const VpnObfsListenAddress& address) { return toJSON(ListenAddress{address.host, address.port}); }

VpnObfsListenAddress vpnObfsListenAddressFromJSON(const nlohmann::ordered_json& json) {
  const auto address = listenAddressFromJSON(json);
  return {address.host, address.port};
}

// The check runs on a copy of this object, and copying does not come back through this
// constructor, so there is no recursion. The fields are public: a later change to them is checked
// only at the next conversion.
VpnObfsTransport::Obfs4Configuration::Obfs4Configuration(Obfs4Credentials credentials, VpnObfsIATMode iatMode,
                                                          bool biasedDistribution)
    : credentials(std::move(credentials)), iatMode(iatMode), biasedDistribution(biasedDistribution) {
  (void)VpnObfsTransport(*this).makeTransportConfiguration();
}

VpnObfsTransport::ScrambleSuitConfiguration::ScrambleSuitConfiguration(std::string password)
    : password(std::move(password)) {
  (void)ScrambleSuitProfile(this->password);
}

VpnObfsTransport VpnObfsTransport::obfs4(std::string cert, VpnObfsIATMode iatMode, bool biasedDistribution) {
  return VpnObfsTransport(
      Obfs4Configuration({Obfs4Credentials::Cert{std::move(cert)}}, iatMode, biasedDistribution));
}
VpnObfsTransport VpnObfsTransport::obfs4(std::string cert, std::int64_t iatMode, bool biasedDistribution) {
  // The mode is range-checked before the enum overload is entered, so a bad iat-mode is reported
  // before the profile is built.
  return obfs4(std::move(cert), vpnObfsIATMode(iatMode), biasedDistribution);
}
VpnObfsTransport VpnObfsTransport::obfs4(std::string cert, std::string_view iatMode, bool biasedDistribution) {
  return obfs4(std::move(cert), vpnObfsIATModeParsing(iatMode), biasedDistribution);
}
VpnObfsTransport VpnObfsTransport::obfs4(std::string nodeID, std::string publicKey, VpnObfsIATMode iatMode,
                                         bool biasedDistribution) {
  return VpnObfsTransport(Obfs4Configuration({Obfs4Credentials::Explicit{std::move(nodeID), std::move(publicKey)}},
                                             iatMode, biasedDistribution));
}
VpnObfsTransport VpnObfsTransport::obfs4(std::string nodeID, std::string publicKey, std::int64_t iatMode,
                                         bool biasedDistribution) {
  return obfs4(std::move(nodeID), std::move(publicKey), vpnObfsIATMode(iatMode), biasedDistribution);
}
VpnObfsTransport VpnObfsTransport::obfs4(std::string nodeID, std::string publicKey, std::string_view iatMode,
                                         bool biasedDistribution) {
  return obfs4(std::move(nodeID), std::move(publicKey), vpnObfsIATModeParsing(iatMode), biasedDistribution);
}
VpnObfsTransport VpnObfsTransport::scrambleSuit(std::string password) {
  return VpnObfsTransport(ScrambleSuitConfiguration(std::move(password)));
}
// MeekLiteConfiguration is a plain aggregate with no checking constructor, so the check is made
// here. One built directly is checked only when it is converted.
VpnObfsTransport VpnObfsTransport::meekLite(std::string url, std::optional<std::string> front) {
  VpnObfsTransport transport(MeekLiteConfiguration{std::move(url), std::move(front)});
  (void)transport.makeTransportConfiguration();
  return transport;
}

VpnObfsTransportKind VpnObfsTransport::kind() const {
  return std::visit(Overloaded{
                        [](const Obfs2&) { return TransportKind::obfs2; },
                        [](const Obfs3&) { return TransportKind::obfs3; },
                        [](const Obfs4Configuration&) { return TransportKind::obfs4; },
                        [](const ScrambleSuitConfiguration&) { return TransportKind::scrambleSuit; },
                        [](const MeekLiteConfiguration&) { return TransportKind::meekLite; },
                    },
                    value_);
}

// Serves both as the validity check and as the real conversion. It builds a new value on each call
// and leaves this object unchanged.
TransportConfiguration VpnObfsTransport::makeTransportConfiguration() const {
  return std::visit(
      Overloaded{
          [](const Obfs2&) { return TransportConfiguration::obfs2(); },
          [](const Obfs3&) { return TransportConfiguration::obfs3(); },
          [](const Obfs4Configuration& obfs4) {
            const auto mode = static_cast<long long>(obfs4.iatMode);
            return std::visit(Overloaded{
                                  [&](const Obfs4Credentials::Cert& cert) {
                                    return TransportConfiguration::obfs4(cert.cert, mode, obfs4.biasedDistribution);
                                  },
                                  [&](const Obfs4Credentials::Explicit& keys) {
                                    return TransportConfiguration::obfs4(keys.nodeID, keys.publicKey, mode,
                                                                         obfs4.biasedDistribution);
                                  },
                              },
                              obfs4.credentials.value);
          },
          [](const ScrambleSuitConfiguration& suit) { return TransportConfiguration::scrambleSuit(suit.password); },
          [](const MeekLiteConfiguration& meek) { return TransportConfiguration::meekLite(meek.url, meek.front); },
      },
      value_);
}

// The transport is converted before the address is checked, so when both are bad the transport's
// error is the one thrown. Logger and listener are shared with the caller, not taken over.
VpnObfsSocksService::VpnObfsSocksService(const Configuration& configuration) {
  auto transport = configuration.transport.makeTransportConfiguration();
  auto address = ListenAddress::make(configuration.listenAddress.host, configuration.listenAddress.port);
  daemon_ = Daemon::make({std::move(transport), std::move(address), configuration.logger, configuration.listener,
                          configuration.acceptPeer});
}

VpnObfsSocksService::Ready VpnObfsSocksService::start() { return daemon_->start(); }

void VpnObfsSocksService::stop(const std::string& reason) { daemon_->stop(reason); }

void VpnObfsSocksService::waitUntilStopped() { daemon_->waitUntilStopped(); }

}  // namespace obfuscation
